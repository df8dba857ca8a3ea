/*
 * Turns the resolved configuration and the measured partition list into two layout descriptions: a
 * tagged layout and a GPT layout. The tagged layout holds the identity text, the pack date with
 * its header seconds, the boot options and one record per partition. The GPT layout holds the disk
 * GUID, boot settings when there is a boot block, and per partition its GUIDs and attributes,
 * taken by index from the resolved config. Both pass a boot block's offset through
 * BootBlockOffset. In the tagged layout only the block that TaggedBootBlockIndex picks gets this;
 * the GPT layout applies it to every boot block.
 */
#include "pack/PackLayout.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "image/BootBlock.h"
#include "image/HeaderTime.h"
#include "image/LayoutRules.h"
#include "pack/IdBlock.h"

namespace imgweld {
namespace {

bool IsBootBlock(const PartitionEntry& entry) { return entry.type == PART_TYPE_IDBLOCK; }

// A fixed text field up to its first NUL, as the header and records keep
// text.
template <typename Field>
std::string FieldText(const Field& field) {
  // strnlen stops at the field's size, so a field filled to the end with no NUL yields all of its
  // bytes.
  const auto* text = reinterpret_cast<const char*>(field.data());
  return std::string(text, strnlen(text, field.size()));
}

// std::tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1; day and time pass
// through unchanged.
TaggedDate DateOf(const std::tm& time) {
  return {static_cast<unsigned>(time.tm_year + 1900), static_cast<unsigned>(time.tm_mon + 1),
          static_cast<unsigned>(time.tm_mday),        static_cast<unsigned>(time.tm_hour),
          static_cast<unsigned>(time.tm_min),         static_cast<unsigned>(time.tm_sec)};
}

// Narrows the date into a FirmwareHeader's fields so its seconds come out exactly as they would
// from a written header; the year goes through uint16_t, and an empty result from
// HeaderTimeSeconds passes through.
std::optional<long long> SecondsOf(const TaggedDate& date) {
  FirmwareHeader header;
  header.year = static_cast<uint16_t>(date.year);
  header.month = static_cast<uint8_t>(date.month);
  header.day = static_cast<uint8_t>(date.day);
  header.hour = static_cast<uint8_t>(date.hour);
  header.minute = static_cast<uint8_t>(date.minute);
  header.second = static_cast<uint8_t>(date.second);
  return HeaderTimeSeconds(header);
}

}  // namespace

std::vector<TaggedPartition> TaggedPartitionsOf(const std::vector<PartitionEntry>& partitions) {
  std::vector<TaggedPartition> layout;
  // Index of the boot block the tagged layout builds, or empty; the lambda hands the finder each
  // entry's type.
  const std::optional<size_t> built =
      TaggedBootBlockIndex(partitions, [](const PartitionEntry& e) { return e.type; });
  for (size_t i = 0; i < partitions.size(); ++i) {
    const PartitionEntry& e = partitions[i];
    TaggedPartitionKind kind = TaggedPartitionKind::kPartition;
    uint32_t offset = e.offset;
    if (IsBootBlock(e)) {
      // Comparing an empty optional with i is false, so when no block is picked every boot block
      // is recorded as a later one.
      kind = built == i ? TaggedPartitionKind::kBootBlock : TaggedPartitionKind::kLaterBootBlock;
      // The block that is built goes no lower than sector 64, and its
      // record says so; a later one's record keeps its offset.
      if (built == i) offset = BootBlockOffset(offset);
    }
    // Record 0 is the vendor's; the list's partitions follow it.
    layout.push_back({static_cast<uint32_t>(i + 1), kind, e.Name(), e.type, e.flag, offset, e.size,
                      e.dataLength, FieldText(e.typeGuid)});
  }
  return layout;
}

TaggedLayout TaggedLayoutOf(const ResolvedConfig& config, const PackInput& input) {
  const PackOptions& options = config.options;
  TaggedLayout layout;
  layout.version = config.identity.version;
  layout.chip = FieldText(config.identity.chip);
  layout.model = FieldText(config.identity.model);
  layout.date = DateOf(config.packTime);
  layout.seconds = SecondsOf(layout.date);
  layout.backup = options.backup;
  layout.fillByte = options.fillByte;
  layout.boot = {
      options.nano, options.blankGap, options.scramblePrograms, options.scrambleSectors, 0, 0};
  layout.partitions = TaggedPartitionsOf(input.partitions);
  return layout;
}

std::vector<GptLayoutPartition> GptPartitionsOf(const std::vector<PartitionEntry>& partitions,
                                                std::span<const ResolvedPartition> resolved) {
  std::vector<GptLayoutPartition> layout;
  for (size_t i = 0; i < partitions.size(); ++i) {
    const PartitionEntry& e = partitions[i];
    GptLayoutPartition p;
    p.entry = static_cast<uint32_t>(i);
    p.name = e.Name();
    p.type = e.type;
    p.flag = e.flag;
    // Unlike the tagged records, every boot block's offset goes through BootBlockOffset here, not
    // just one.
    p.offset = IsBootBlock(e) ? BootBlockOffset(e.offset) : e.offset;
    p.size = e.size;
    p.payloadLength = e.dataLength;
    // Only a boot block whose length is kIdBlockFailed counts as unmeasured; payload, fill and
    // skipped entries always count as measured.
    p.measured = !IsBootBlock(e) || e.dataLength != kIdBlockFailed;
    // A partition past the end of `resolved` keeps the default GUIDs and attributes of
    // GptLayoutPartition; an unset GUID in the config becomes a default-constructed Guid.
    if (i < resolved.size()) {
      p.typeGuid = resolved[i].typeGuid.value_or(Guid{});
      p.uniqueGuid = resolved[i].uniqueGuid.value_or(Guid{});
      p.attributes = resolved[i].attributes;
    }
    layout.push_back(std::move(p));
  }
  return layout;
}

GptLayout GptLayoutOf(const ResolvedConfig& config, const PackInput& input) {
  const PackOptions& options = config.options;
  GptLayout layout;
  layout.compact = options.IsCompact();
  layout.backup = options.backup;
  layout.fillByte = options.fillByte;
  // Boot settings are set only when the list holds a boot block; otherwise `boot` keeps its
  // default.
  if (std::any_of(input.partitions.begin(), input.partitions.end(), IsBootBlock)) {
    layout.boot = GptBootSettings{options.nano, options.blankGap, options.scramblePrograms,
                                  options.scrambleSectors};
  }
  layout.diskGuid = config.diskGuid.value_or(Guid{});
  layout.partitions = GptPartitionsOf(input.partitions, config.partitions);
  return layout;
}

}  // namespace imgweld
