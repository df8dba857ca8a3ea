/*
 * Formats values for the image listings: hexadecimal numbers, NUL-ended fields, dates, flag names,
 * sector ranges, and byte counts and percents to a tenth. Headroom pairs a partition's area with
 * the bytes written into it. HeadroomOf fills it, and HeadroomHeadings, HeadroomCells and
 * AddHeadroomJson render it, with the headings and cells in the same order. HumanBytes and
 * PercentText share Tenths and TenthsText, which do their arithmetic in integers.
 */
#include "inspect/ListingSupport.h"

#include <algorithm>
#include <cstring>

#include "common/Output.h"

namespace imgweld {
namespace {

constexpr uint64_t kSector = kSectorSize;
// Key and value blocks of one listing line up under each other.
constexpr size_t kLabelWidth = 15;
// The binary units of HumanBytes, smallest first.
constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
constexpr uint64_t kUnitStep = 1024;

// `numerator` x `scale` / `denominator` in tenths, rounded half up; in 128
// bits, so that no 64-bit length read from an image wraps, and all ones
// for a quotient past 64 bits (a hostile length against a small area).
uint64_t Tenths(uint64_t numerator, uint64_t scale, uint64_t denominator) {
  // For 1536 bytes in KiB: 1536 x 1 x 10 = 15360, plus 512 is 15872, and 15872 over 1024 gives 15
  // tenths, shown as 1.5.
  const unsigned __int128 tenfold = static_cast<unsigned __int128>(numerator) * scale * 10;
  const unsigned __int128 tenths = (tenfold + denominator / 2) / denominator;
  return tenths > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(tenths);
}

std::string TenthsText(uint64_t tenths) {
  // The tenth is always a single digit, since tenths % 10 is below 10: 15 tenths give 1.5 and 100
  // give 10.0.
  return Format("%llu.%llu", Ull(tenths / 10), Ull(tenths % 10));
}

}  // namespace

std::string Hex(uint64_t value) { return Format("0x%llx", Ull(value)); }

std::string FieldText(std::span<const uint8_t> field) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  // strnlen stops at the field's end, so a field with no NUL gives all its bytes and the read
  // never passes the span.
  return std::string(begin, strnlen(begin, field.size()));
}

std::string DateText(const FirmwareHeader& h) {
  return Format("%04u-%02u-%02u %02u:%02u:%02u", h.year, h.month, h.day, h.hour, h.minute,
                h.second);
}

std::string FlagsText(uint32_t flag) {
  std::string text;
  const auto add = [&](const std::string& word) { text += (text.empty() ? "" : "|") + word; };
  if ((flag & PART_FLAG_SKIP) != 0) add("skip");
  if ((flag & PART_FLAG_FILL) != 0) add("fill");
  if ((flag & PART_FLAG_GROW) != 0) add("grow");
  const uint32_t other = flag & ~(PART_FLAG_SKIP | PART_FLAG_FILL | PART_FLAG_GROW);
  // Bits outside the three named flags go into one hexadecimal word, so no set bit is dropped from
  // the text.
  if (other != 0) add(Hex(other));
  return text.empty() ? "-" : text;
}

Json FlagsJson(uint32_t flag) {
  Json names = Json::Array();
  if ((flag & PART_FLAG_SKIP) != 0) names.Push("skip");
  if ((flag & PART_FLAG_FILL) != 0) names.Push("fill");
  if ((flag & PART_FLAG_GROW) != 0) names.Push("grow");
  return names;
}

std::string Sectors(uint64_t first, uint64_t bytes) {
  // Rounds up to whole sectors with a floor of one: zero bytes name sector `first` alone, and one
  // byte past a whole sector reaches sector first+1.
  const uint64_t count = std::max<uint64_t>(1, (bytes + kSector - 1) / kSector);
  return Format("sectors %s-%s", Hex(first).c_str(), Hex(first + count - 1).c_str());
}

std::string OkWord(bool ok) { return ok ? "ok" : "bad"; }

TextColumns Block() {
  TextColumns block;
  // The label column's minimum width makes the values of separate blocks start at the same column.
  block.MinWidth(0, kLabelWidth);
  return block;
}

std::string TypeGuidText(const PartitionEntry& entry) {
  if (entry.type == PART_TYPE_IDBLOCK) return {};
  return FieldText(entry.typeGuid);
}

std::string AttributesText(uint64_t attributes) { return Format("0x%016llx", Ull(attributes)); }

Headroom HeadroomOf(PartitionContent content, uint32_t flag, uint64_t sizeSectors,
                    uint64_t dataLength, uint32_t bootCopies) {
  Headroom headroom;
  // A growing partition leaves area empty, so its size and full cells show "-".
  if ((flag & PART_FLAG_GROW) == 0) headroom.area = sizeSectors * kSector;
  switch (content) {
    case PartitionContent::kPayload:
      headroom.used = dataLength;
      break;
    case PartitionContent::kBootBlock: {
      // A hostile record's length saturates rather than wraps.
      uint64_t copies = 0;
      const bool wraps = __builtin_mul_overflow(dataLength, uint64_t{bootCopies}, &copies);
      headroom.used = wraps ? UINT64_MAX : copies;
      break;
    }
    case PartitionContent::kFilled:
    case PartitionContent::kSkipped:
      headroom.used = 0;
      break;
  }
  return headroom;
}

std::vector<std::string> HeadroomHeadings() { return {"size", "used", "full"}; }

std::vector<std::string> HeadroomCells(const Headroom& h) {
  return {h.area ? HumanBytes(*h.area) : "-", h.used ? HumanBytes(*h.used) : "-",
          h.area && h.used ? PercentText(*h.used, *h.area) : "-"};
}

void AddHeadroomJson(Json& object, const Headroom& h) {
  object.Add("size_bytes", h.area ? Json(*h.area) : Json())
      .Add("used_bytes", h.used ? Json(*h.used) : Json());
}

void AppendCells(std::vector<std::string>& row, std::vector<std::string> cells) {
  row.insert(row.end(), std::make_move_iterator(cells.begin()),
             std::make_move_iterator(cells.end()));
}

std::string HumanBytes(uint64_t bytes) {
  size_t unit = 0;
  uint64_t scale = 1;
  // The loop stops at GiB, so 2 TiB shows as 2048.0 GiB; scale never passes 1 GiB, so scale x 1024
  // does not wrap.
  while (unit + 1 < std::size(kUnits) && bytes >= scale * kUnitStep) {
    scale *= kUnitStep;
    ++unit;
  }
  if (unit == 0) return Format("%llu B", Ull(bytes));
  // Rounding can reach the next unit's threshold without moving to that unit: 1048575 bytes stay
  // in KiB and show as 1024.0 KiB.
  return TenthsText(Tenths(bytes, 1, scale)) + " " + kUnits[unit];
}

std::string PercentText(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  // One part in three gives (1000 + 1) / 3 = 333 tenths, shown as 33.3%; a part above the whole
  // shows over 100%.
  return TenthsText(Tenths(part, 100, whole)) + "%";
}

}  // namespace imgweld
