#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Json.h"
#include "common/Output.h"
#include "image/FirmwareImage.h"
#include "image/LayoutRules.h"
#include "inspect/TextColumns.h"

namespace imgweld {

// Pieces shared by the listings of every form.

std::string Hex(uint64_t value);
// Text of a fixed field, up to its first NUL.
std::string FieldText(std::span<const uint8_t> field);
std::string DateText(const FirmwareHeader& h);
// The flags by name ("skip|grow"), other bits in hexadecimal, "-" for none.
std::string FlagsText(uint32_t flag);
Json FlagsJson(uint32_t flag);
// "sectors 0xA-0xB" for `bytes` bytes from sector `first` (at least one).
std::string Sectors(uint64_t first, uint64_t bytes);
std::string OkWord(bool ok);
// A key and value block whose values line up with the other blocks.
TextColumns Block();
// The record's Type_Guid text; the boot block record holds its boot fields
// there instead.
std::string TypeGuidText(const PartitionEntry& entry);
// A GPT entry's attributes: a bit field that uses the top bits, so JSON
// carries it as text too, which no reader rounds to a double.
std::string AttributesText(uint64_t attributes);

// How much of its area a partition's data takes.
struct Headroom {
  // Bytes of its area; nothing for a growing partition, which has room for
  // any data.
  std::optional<uint64_t> area;
  // Bytes of data written into it; nothing when the image does not say.
  std::optional<uint64_t> used;
};

// The headroom of a partition of `content`, `flag` and `sizeSectors` whose
// data is `dataLength` bytes: a boot block's, one copy's length, is written
// `bootCopies` times; a filled or skipped partition holds no data.
Headroom HeadroomOf(PartitionContent content, uint32_t flag, uint64_t sizeSectors,
                    uint64_t dataLength, uint32_t bootCopies);
// The text columns "size", "used" and "full", and their cells.
std::vector<std::string> HeadroomHeadings();
std::vector<std::string> HeadroomCells(const Headroom& headroom);
// The JSON members "size_bytes" and "used_bytes", added to `object`.
void AddHeadroomJson(Json& object, const Headroom& headroom);
// `cells` appended to `row`.
void AppendCells(std::vector<std::string>& row, std::vector<std::string> cells);
// `bytes` in the largest of B, KiB, MiB and GiB it reaches, to a tenth.
std::string HumanBytes(uint64_t bytes);
// `part` of `whole` in percent to a tenth, "-" when `whole` is 0.
std::string PercentText(uint64_t part, uint64_t whole);

}  // namespace imgweld
