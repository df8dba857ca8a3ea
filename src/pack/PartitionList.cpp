/*
 * Reads the packing input. The firmware version, chip and model come from [System] into a
 * FirmwareHeader. The partition list comes from the resolved partitions. ReadPartitions runs
 * ReadPartition on each partition in order. That call copies the entry, measures its payload or
 * boot block and refuses any entry whose byte positions would pass 32 bits. Each entry is stored
 * with its still-open files in two vectors that stay aligned by index. ReadPackInput first refuses
 * a non-GPT config that carries an identity refusal. SplitText and the length helpers serve these
 * readers.
 */
#include "pack/PartitionList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/File.h"
#include "image/LayoutRules.h"
#include "pack/IdBlock.h"
#include "pack/ImageWriter.h"

namespace imgweld {
namespace {

uint32_t VersionPiece(const std::string& text) {
  return static_cast<uint32_t>(ParseVersionPiece(text));
}

template <size_t N>
void CopyText(std::array<uint8_t, N>& field, const std::string& text) {
  // Zeroed first, then at most N bytes copied: text of N bytes or more fills the field with no
  // NUL, which FieldText still reads back in full.
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

// Whether every byte position the writers will compute for this partition
// is a 32-bit value: where its area starts and ends (a boot block's from
// sector 64 on), or, for a growing payload, where the payload ends. The
// planners count on it and compute those positions unchecked.
bool FitsBelow4GiB(const PartitionEntry& entry) {
  const PartitionContent content = ContentOf(entry.type, entry.flag);
  if (content == PartitionContent::kSkipped) return true;  // nothing is written for it
  const uint64_t offset =
      content == PartitionContent::kBootBlock ? BootBlockOffset(entry.offset) : entry.offset;
  // With no 32-bit position for the start, the partition is refused.
  const std::optional<uint32_t> start = SectorPosition(offset);
  if (!start) return false;
  if (content == PartitionContent::kPayload && (entry.flag & PART_FLAG_GROW) != 0) {
    // A growing payload ignores its size; the bound is written as a subtraction so that start plus
    // length is never formed.
    return entry.dataLength <= kMaxImageLength - *start;
  }
  // `offset` is 64-bit, so offset + size cannot wrap before it is checked.
  return SectorPosition(offset + entry.size).has_value();
}

// The error line names no partition; this line says which one, which
// file and why it could not be measured.
void ExplainUnmeasuredPayload(const ResolvedPartition& partition, const File& payload,
                              Output& out) {
  const std::string where = "[" + partition.section + "]";
  const PartitionEntry& entry = partition.entry;
  const std::string name = "partition " + entry.Name();
  if (!partition.hasFileKey) {
    out.Note(where, name + " has no File key");
  } else {
    out.Note(where + " File=" + entry.sourceFile, name + ": " + payload.FailureText());
  }
}

// Measures the payload of one resolved partition into `entry`. False, with
// the message printed, when the partition is refused.
bool ReadPartition(const PackContext& context, const ResolvedPartition& partition,
                   PartitionEntry& entry, PartitionFiles& files) {
  // A refusal found while resolving is printed as it stands, before `entry` is touched.
  if (partition.readRefusal) {
    context.out.Write(*partition.readRefusal);
    return false;
  }
  entry = partition.entry;
  // Skip and fill partitions carry no payload, so their length is 0 whatever file they name.
  if ((entry.flag & (PART_FLAG_SKIP | PART_FLAG_FILL)) != 0) {
    entry.dataLength = 0;
  } else if (entry.type == PART_TYPE_IDBLOCK) {
    // A failure has printed its message; the boot block writer meets it
    // again and stops the run there.
    entry.dataLength = GetIdBlockSize(context, entry, files.programs);
  } else {
    File& payload = files.payload;
    // A failed open and a failed length both come out as kNoLength; on success the file stays open
    // in `files` for the planner.
    entry.dataLength =
        context.OpenInput(entry.sourceFile, payload) ? GetStreamLength(&payload) : kNoLength;
    if (entry.dataLength == kNoLength) {
      context.out.Line("Packing Error:Getting UserPart failed!\r");
      ExplainUnmeasuredPayload(partition, payload, context.out);
      return false;
    }
  }
  // Checked only after measuring, since a growing payload's bound depends on its length.
  if (!FitsBelow4GiB(entry)) {
    context.out.Printf("Packing Error:partition %s does not fit below 4 GiB!\r\n",
                       entry.Name().c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ReadFwVersion(const ConfigDocument& document, FirmwareHeader& header) {
  const ConfigSection* system = document.FindSection(key::kSystem);
  if (system == nullptr) return false;
  const std::vector<std::string> pieces = SplitText(system->GetValue(key::kFwVersion), ".");
  if (pieces.empty()) return false;
  // Pieces are not masked: one out of its range spills into its neighbour.
  uint32_t version = VersionPiece(pieces[0]) << 24;
  if (pieces.size() >= 2) version |= VersionPiece(pieces[1]) << 16;
  if (pieces.size() >= 3) version |= VersionPiece(pieces[2]);
  header.version = version;
  return true;
}

bool ReadChip(const ConfigDocument& document, FirmwareHeader& header) {
  const ConfigSection* system = document.FindSection(key::kSystem);
  if (system == nullptr) return false;
  CopyText(header.chip, system->GetValue(key::kChip));
  return true;
}

bool ReadModel(const ConfigDocument& document, FirmwareHeader& header) {
  const ConfigSection* system = document.FindSection(key::kSystem);
  if (system == nullptr) return false;
  CopyText(header.model, system->GetValue(key::kModel));
  return true;
}

namespace {

bool ReadPartitions(std::span<const ResolvedPartition> resolved, const PackContext& context,
                    PackInput& input) {
  // On failure the vectors keep the partitions read before it, still aligned by index.
  input.partitions.clear();
  input.files.clear();
  for (const ResolvedPartition& partition : resolved) {
    PartitionEntry entry;
    PartitionFiles files;
    if (!ReadPartition(context, partition, entry, files)) return false;
    context.ProgressOut().Printf("name=%s, offset=%x, size=%x, type=%x, flag=%x\r\n",
                                 entry.Name().c_str(), entry.offset, entry.size, entry.type,
                                 entry.flag);
    input.partitions.push_back(std::move(entry));
    input.files.push_back(std::move(files));
  }
  // An empty list is refused with the same line as an unmeasured payload.
  if (input.partitions.empty()) {
    context.out.Line("Packing Error:Getting UserPart failed!\r");
    return false;
  }
  return true;
}

}  // namespace

bool ReadPackInput(const ResolvedConfig& config, const PackContext& context, PackInput& input) {
  // The identity refusal matters only for the tagged layout; a GPT pack goes on to the partitions.
  if (!config.options.IsGpt() && config.identityRefusal) {
    context.out.Write(*config.identityRefusal);
    return false;
  }
  return ReadPartitions(config.partitions, context, input);
}

bool ReadPartitionTypeGuids(const ConfigDocument& document, GuidMap& guids) {
  guids.clear();
  const ConfigSection* section = document.FindSection(key::kTypeGuidSection);
  if (section == nullptr) return false;
  // A name met twice keeps the value met last.
  for (const auto& [name, entry] : section->Entries()) guids[entry->Name()] = entry->Value();
  return true;
}

bool ReadPartitionList(const ConfigDocument& document, const PackContext& context,
                       std::vector<PartitionEntry>& partitions) {
  GuidMap guids;
  // A missing section leaves the map empty and is not an error here.
  ReadPartitionTypeGuids(document, guids);
  PackInput input;
  const bool read = ReadPartitions(ResolvePartitions(document, guids), context, input);
  // Moved out even on failure, so the caller gets the partitions read before the refused one.
  partitions = std::move(input.partitions);
  return read;
}

std::vector<std::string> SplitText(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  // An empty separator cannot split, so the text is one piece, or there are none when it is empty.
  if (separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  // Empty pieces between separators are kept: "a..b" gives "a", "", "b", while "a." gives only "a"
  // because nothing follows the last separator.
  for (size_t found = text.find(separator); found != std::string::npos;
       found = text.find(separator, start)) {
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

uint64_t GetFileLength(const std::string& path) {
  File file;
  return MeasureInput(path, file);
}

// Leaves `file` open for the caller on success; any failure gives kNoLength.
uint64_t MeasureInput(const std::string& path, File& file) {
  if (!file.OpenInput(path)) return kNoLength;
  return GetStreamLength(&file);
}

}  // namespace imgweld
