#include "inspect/DigestListing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/Progress.h"
#include "image/FirmwareImage.h"
#include "image/Sha256.h"
#include "inspect/InspectSupport.h"
#include "kit/GptRebuildConfig.h"
#include "kit/Kit.h"
#include "kit/RebuildConfig.h"

namespace imgweld {
namespace {

// Large enough that the digest, not the reads, sets the pace.
constexpr size_t kDigestChunk = size_t{1} << 20;

// Digests the file's bytes as they lie in the image, run by run (a gapped
// boot program a unit at a time). Holes the file system reports are
// digested as the zero bytes they read as, without being read. False when a
// read fails or the digest cannot be made.
bool DigestFile(ImageSource& source, const PayloadExtent& extent, std::vector<uint8_t>& buffer,
                Progress& progress, Sha256Digest& digest) {
  Sha256 sha;
  for (uint64_t done = 0; done < extent.length;) {
    uint64_t position = 0;
    const uint64_t run = std::min<uint64_t>(extent.RunAt(done, position), buffer.size());
    const uint64_t next = source.NextData(position);
    const uint64_t hole = next > position ? std::min(next - position, run) : 0;
    const std::span<uint8_t> part(buffer.data(), static_cast<size_t>(hole > 0 ? hole : run));
    if (hole > 0) {
      std::memset(part.data(), 0, part.size());
    } else if (!source.Read(position, part)) {
      return false;
    }
    sha.Update(part);
    progress.Advance(part.size());
    done += part.size();
  }
  return sha.Final(digest);
}

// The first check of the image that failed, as the refusal's line names a
// damage; true when every check holds.
bool ChecksHold(const std::vector<Check>& checks, const std::string& where, Output& out) {
  const auto failed = std::find_if(checks.begin(), checks.end(),
                                   [](const Check& c) { return c.status == CheckStatus::kBad; });
  if (failed == checks.end()) return true;
  const std::string damage = "it is damaged: " + failed->name + ": " + failed->detail;
  return RebuildReport{out, where, ""}.Fail(damage);
}

// The files -X writes for the image, as far as it reads; `sound` false,
// after the line that says why, when -X refuses it or a check fails.
std::vector<KitFile> FilesOf(ImageSource& source, const ImageReading& reading,
                             const std::string& name, Output& out, bool& sound) {
  if (reading.tagged) {
    const TaggedImageFacts& facts = *reading.tagged;
    sound = TaggedKitWritable(facts, name, out) && ChecksHold(facts.checks, name, out);
    return TaggedKitFiles(facts);
  }
  const GptImageFacts& facts = *reading.gpt;
  NoteGptTable(facts, name, out);
  Kit kit;
  if (!BuildGptKit(source, facts, name, out, kit)) {
    sound = false;
    return GptKitFilesAsRead(source, facts);
  }
  sound = ChecksHold(facts.checks, name, out);
  return kit.files;
}

uint64_t TotalLength(const std::vector<KitFile>& files) {
  uint64_t total = 0;
  for (const KitFile& file : files) total += file.extent.length;
  return total;
}

}  // namespace

bool ListDigests(ImageSource& source, const ImageReading& reading, const std::string& name,
                 Output& out) {
  // A line on standard error, shown as a listing shows text from an image.
  const RebuildReport report{out, name, ""};
  bool sound = true;
  const std::vector<KitFile> files = FilesOf(source, reading, name, out, sound);
  std::vector<uint8_t> buffer(kDigestChunk);
  Progress progress(out, "digesting " + name, TotalLength(files));
  for (const KitFile& file : files) {
    // Files -X cannot write get no line. A name no file takes comes only
    // from an image -X refuses, whose line has said so.
    if (!IsPlainFileName(file.name)) {
      sound = false;
      continue;
    }
    // Bytes outside the image are a fault the line of a refused or damaged
    // image has named already; only a kit -X takes gets a line of its own.
    if (file.place != PayloadPlace::kInside) {
      sound =
          sound && report.Fail(file.name + ": not listed, its bytes do not lie whole in the image");
      continue;
    }
    Sha256Digest digest{};
    if (!DigestFile(source, file.extent, buffer, progress, digest)) {
      sound = report.Fail(file.name + ": not listed, its bytes could not be read");
      continue;
    }
    out.Write(Sha256Hex(digest) + "  " + file.name + "\n");
  }
  progress.Finish();
  return sound;
}

}  // namespace imgweld
