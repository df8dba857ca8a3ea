#include "kit/RebuildConfig.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "common/Output.h"
#include "image/BootBlock.h"
#include "image/tagged/TaggedLayout.h"
#include "kit/Kit.h"
#include "unpack/OutputNames.h"
#include "unpack/UnpackSettings.h"

namespace imgweld {
namespace {

// One rebuild: the configuration of the layout the image expresses, or the
// first reason no configuration packs it.
class Rebuild {
 public:
  Rebuild(const TaggedImageFacts& facts, const std::string& where, Output& out)
      : facts_(facts), report_{out, where, kNotRebuiltExactly} {}

  bool Run(std::string& config);

 private:
  // The reason may quote a text of the image: it is shown escaped.
  bool Fail(const std::string& text) const { return report_.Fail(text); }
  bool NameFiles(const TaggedLayout& layout, std::map<uint32_t, std::string>& files) const;
  std::optional<std::string> ProgramsMaking(uint64_t written) const;

  const TaggedImageFacts& facts_;
  const RebuildReport report_;
  // The kit's files, and the one file of each record that has one, by
  // table index, named over the whole table as -U names them.
  std::vector<TaggedKitFile> kitFiles_;
  std::map<uint32_t, std::string> fileOf_;
};

// Two files of the kit whose lengths make a block of `written` bytes under
// the boot block's layout settings, as "<ddr>,<loader>": the boot block's own
// programs when they do. The packer splits the text at its first comma, so
// the first file's name holds none.
std::optional<std::string> Rebuild::ProgramsMaking(uint64_t written) const {
  const BootBlockLayout& held = facts_.boot->layout;
  const auto make = [&](const KitFile& ddr, const KitFile& loader) -> std::optional<std::string> {
    BootBlockLayout layout;
    const std::string text = ddr.name + "," + loader.name;
    if (ddr.name.find(',') != std::string::npos || !IniCanCarry(text) ||
        !PlanBootBlockLayout(held.nano, held.gap, ddr.extent.length, loader.extent.length,
                             layout) ||
        layout.WrittenBytes() != written) {
      return std::nullopt;
    }
    return text;
  };
  const uint32_t boot = facts_.records[facts_.boot->record].index;
  std::vector<const KitFile*> programs;
  for (const TaggedKitFile& entry : kitFiles_) {
    if (entry.record == boot) programs.push_back(&entry.file);
  }
  if (programs.size() == 2) {
    if (std::optional<std::string> text = make(*programs[0], *programs[1])) return text;
  }
  for (const TaggedKitFile& ddr : kitFiles_) {
    for (const TaggedKitFile& loader : kitFiles_) {
      if (std::optional<std::string> text = make(ddr.file, loader.file)) return text;
    }
  }
  return std::nullopt;
}

// The file the configuration names for each partition: the one the kit
// holds for it; for a skipped or filled partition, which the packer does
// not open, the name -U gives it; for a later boot block, two files of the
// kit that make a block of its recorded length.
bool Rebuild::NameFiles(const TaggedLayout& layout, std::map<uint32_t, std::string>& files) const {
  for (const TaggedPartition& p : layout.partitions) {
    const PartitionEntry& e = facts_.records[p.record].entry;
    if (p.kind == TaggedPartitionKind::kBootBlock) {
      const BootFileNames programs = GetBootFileNames(e);
      files[p.record] = std::string(programs.ddr) + "," + programs.loader;
    } else if (p.kind == TaggedPartitionKind::kLaterBootBlock) {
      const std::optional<std::string> programs = ProgramsMaking(p.dataLength);
      if (!programs) {
        return Fail(
            Format("record %u is a second boot block record whose length, %llu bytes, "
                   "no two files of the kit make",
                   p.record, static_cast<unsigned long long>(p.dataLength)));
      }
      files[p.record] = *programs;
    } else if (const auto file = fileOf_.find(p.record); file != fileOf_.end()) {
      files[p.record] = file->second;
    } else if ((p.flag & (PART_FLAG_SKIP | PART_FLAG_FILL)) != 0) {
      files[p.record] = PartitionFileBase(p.name, HasPlainRecordName(e), p.record);
    } else {
      return Fail("partition " + p.name + " has data that -U does not extract");
    }
  }
  return true;
}

bool Rebuild::Run(std::string& config) {
  TaggedLayout layout;
  std::string why;
  if (!ReadTaggedLayout(facts_, layout, why)) return Fail(why);
  kitFiles_ = TaggedKitEntries(facts_);
  std::map<uint32_t, size_t> filesOf;
  for (const TaggedKitFile& entry : kitFiles_) ++filesOf[entry.record];
  for (const TaggedKitFile& entry : kitFiles_) {
    if (filesOf[entry.record] == 1) fileOf_[entry.record] = entry.file.name;
  }
  std::map<uint32_t, std::string> files;
  if (!NameFiles(layout, files)) return false;
  std::vector<std::string> comments;
  if (layout.seconds) comments.push_back("SOURCE_DATE_EPOCH=" + std::to_string(*layout.seconds));
  comments.push_back("Save as setting.ini among the files imgweld -U wrote and pack it to");
  comments.push_back("rebuild the image byte for byte; its Date key dates the header.");
  config = TaggedLayoutConfig(layout, files, comments);
  return true;
}

}  // namespace

bool BuildRebuildConfig(const TaggedImageFacts& facts, const std::string& where, Output& out,
                        std::string& config) {
  return Rebuild(facts, where, out).Run(config);
}

}  // namespace imgweld
