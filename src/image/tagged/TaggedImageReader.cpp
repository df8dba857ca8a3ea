/*
 * Reads a tagged firmware image from an ImageSource into a TaggedImageFacts and builds the list of
 * checks made of it. ReadTaggedImage fixes the order: it reads and checks the header, then reads
 * the records and the table checksum, then places the table, checks the image length, reads the
 * vendor area and the boot block, checks each record and the overlaps, and checks the backup
 * block. Later steps read facts gathered by earlier ones (the records, the boot block facts), so
 * the order matters. Each failing check carries the TaggedRule it stands for, attached by
 * FailsWith, and HasProblem later searches the checks by rule and record.
 */
#include "image/tagged/TaggedImageReader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/ByteIO.h"
#include "common/Output.h"
#include "image/Checksums.h"
#include "image/ImageReader.h"
#include "image/LayoutRules.h"
#include "image/tagged/TaggedLayout.h"

namespace imgweld {
namespace {

constexpr uint64_t kSector = kSectorSize;
// Byte position of sector 8, where the vendor area begins; the area ends at kVendorAreaEnd.
constexpr uint64_t kVendorStart = 8 * kSector;
// 64 KiB: the largest buffer the table checksum uses, however many records the header claims.
constexpr size_t kCrcChunk = size_t{64} << 10;
constexpr size_t kBootSector = kSectorSize;

// The check just added, when it fails, fails with `rule`.
void FailsWith(std::vector<Check>& checks, TaggedRule rule) {
  // Must be called right after the AddCheck it refers to, since it only looks at back(). A passing
  // or not-made check gets no rule.
  if (checks.back().status == CheckStatus::kBad) checks.back().problems.push_back(rule);
}

std::string RecordName(const TaggedRecord& record) {
  // For example "record 3 uboot". The name goes through Printable because it is the raw 32-byte
  // field of the record.
  return Format("record %u %s", record.index, Printable(record.entry.Name()).c_str());
}

void ReadHeader(ImageSource& source, TaggedImageFacts& facts) {
  // A file shorter than the header yields only the bytes present. The rest of headerBytes stays
  // zero, and the header is still decoded from it.
  const size_t present = static_cast<size_t>(std::min<uint64_t>(source.Length(), kHeaderSize));
  source.Read(0, std::span(facts.headerBytes).first(present));
  facts.header = DecodeHeader(facts.headerBytes);
  // The checksum covers the header without its last 4 bytes. CheckHeader compares it with the
  // stored headerCrc.
  facts.computedHeaderCrc =
      Crc32Msb(std::span<const uint8_t>(facts.headerBytes).first(kHeaderSize - 4));
}

void CheckHeader(const TaggedImageFacts& facts, std::vector<Check>& checks) {
  const FirmwareHeader& h = facts.header;
  // A cut-short header yields one failing check and no field or CRC checks, since its missing
  // bytes read as zero.
  if (facts.fileLength < kHeaderSize) {
    AddCheck(checks, "header", false,
             Format("cut short: the file holds %llu of its 512 bytes", Ull(facts.fileLength)));
    FailsWith(checks, TaggedRule::kHeaderCutShort);
    return;
  }
  std::string problems;
  std::vector<TaggedRule> rules;
  // Every field problem joins one header check, with one rule per problem. For example, header
  // length 256 and table sector 2 give "header length 256, not 512, table at sector 2, not 1" and
  // two rules.
  const auto note = [&](TaggedRule rule, const std::string& text) {
    problems += (problems.empty() ? "" : ", ") + text;
    rules.push_back(rule);
  };
  if (h.headerLength != kHeaderSize) {
    note(TaggedRule::kHeaderLength, Format("header length %u, not 512", h.headerLength));
  }
  if (h.tableSector != 1)
    note(TaggedRule::kTableSector, Format("table at sector %u, not 1", h.tableSector));
  if (h.entrySize != kEntrySize) {
    // Records closer than their own size share bytes; one record alone
    // shares nothing, whatever the distance.
    const bool overlap = h.entryCount > 1 && h.entrySize < kEntrySize;
    note(overlap ? TaggedRule::kRecordsOverlap : TaggedRule::kRecordSize,
         Format("record size %u, not 128", h.entrySize));
  }
  // Zero records and too many records are different rules under the one message; the table area
  // holds kTableAreaRecords (28).
  if (h.entryCount == 0 || h.entryCount > kTableAreaRecords) {
    note(h.entryCount == 0 ? TaggedRule::kNoRecords : TaggedRule::kTooManyRecords,
         Format("%u records, the table area holds 1 to %u", h.entryCount, kTableAreaRecords));
  }
  if (facts.fileLength > kPositionLimit) {
    note(TaggedRule::kFileTooLong,
         Format("the file has %llu bytes, more than any image (every position is 32 bits)",
                Ull(facts.fileLength)));
  }
  if (problems.empty()) {
    AddCheck(checks, "header", true,
             Format("512 bytes, %u records of 128 bytes from sector 1", h.entryCount));
  } else {
    AddCheck(checks, "header", false, problems);
    // The rules collected by note replace the problem list of the check just added.
    checks.back().problems = std::move(rules);
  }
  // The CRC check is added even when the fields failed, so a header can fail twice, once per
  // check.
  AddCrcCheck(checks, "header crc", h.headerCrc, facts.computedHeaderCrc);
  FailsWith(checks, TaggedRule::kHeaderCrc);
}

// Where the whole table lies as the header places it, `entryCount` records
// `entrySize` bytes apart from `tableSector`: past 4 GiB, past the end of
// the file, or (nothing) in the image.
std::optional<TaggedRule> TablePlace(const FirmwareHeader& h, uint64_t fileLength) {
  // With no records there is no table to place; kNoRecords already covers it.
  if (h.entryCount == 0) return std::nullopt;
  const uint64_t start = uint64_t{h.tableSector} * kSector;
  const uint64_t lastOffset = uint64_t{h.entryCount - 1} * h.entrySize;  // below 2^64
  // Each term is tested against the limit before the sum is formed, so the sum cannot wrap. With
  // sector 1, 28 records and 128 bytes apart, the table ends at 512 + 3456 + 128 = 4096.
  if (start >= kPositionLimit || lastOffset >= kPositionLimit ||
      start + lastOffset + kEntrySize > kPositionLimit) {
    return TaggedRule::kTableBeyondLimit;
  }
  if (start + lastOffset + kEntrySize > fileLength) return TaggedRule::kTableCutShort;
  return std::nullopt;
}

// A table the image cannot hold fails the header check, which places it,
// or, under a header with sound fields (which keeps the table within the
// first 4 KiB), the records check, since the records past the end do not
// read.
void CheckTablePlace(const TaggedImageFacts& facts, Check& header, Check* records) {
  const std::optional<TaggedRule> place = TablePlace(facts.header, facts.fileLength);
  if (!place) return;
  // The rule goes to the records check only when the header passed and ReadRecords added a records
  // check. Otherwise it goes to the header check.
  Check& failed = header.status != CheckStatus::kBad && records != nullptr ? *records : header;
  failed.problems.push_back(*place);
}

void ReadRecords(ImageSource& source, TaggedImageFacts& facts, std::vector<Check>& checks) {
  const FirmwareHeader& h = facts.header;
  const uint64_t tableStart = uint64_t{h.tableSector} * kSector;
  // Reading stops at the table area's record count, so a hostile entryCount does not drive the
  // loop.
  const uint32_t wanted = std::min(h.entryCount, kTableAreaRecords);
  for (uint32_t i = 0; i < wanted; ++i) {
    TaggedRecord record;
    record.index = i;
    // Records lie entrySize bytes apart as the header says, even when that is not 128. A failed
    // read ends the loop, so records is always a leading run of the table.
    if (!source.Read(tableStart + uint64_t{i} * h.entrySize, record.bytes)) break;
    record.entry = DecodeEntry(record.bytes);
    record.extents = StoredExtents(record.entry);
    for (const PayloadExtent& extent : record.extents) {
      // Each extent is placed against the whole source length, in the order of extents.
      record.places.push_back(extent.Place(source.Length()));
    }
    facts.records.push_back(record);
  }
  // A records check is added only when records are missing; when all read, no records check
  // exists.
  if (facts.records.size() < wanted) {
    AddCheck(checks, "records", false,
             Format("%zu of %u records lie in the image", facts.records.size(), h.entryCount));
    FailsWith(checks, TaggedRule::kRecordsUnread);
  }
  // The checksum covers as many records as the header counts, wherever
  // that ends; it is taken in chunks so that a hostile count costs no memory.
  const uint64_t covered = uint64_t{h.entryCount} * kEntrySize;
  // Above 28 records no checksum is computed, so the table crc check fails without one.
  if (h.entryCount > kTableAreaRecords) {
    AddCheck(checks, "table crc", false,
             Format("stored 0x%08x, not computed over %u records, more than the table area holds",
                    h.tableCrc, h.entryCount));
    FailsWith(checks, TaggedRule::kTableCrc);
    return;
  }
  if (source.Contains(kTableOffset, covered)) {
    // The buffer holds at most one chunk. With 28 records, covered is 3584 bytes, so one chunk and
    // one pass.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(covered, kCrcChunk)));
    uint32_t crc = 0;
    bool read = true;
    // A failed read ends the loop and leaves computedTableCrc empty, which the next test reports
    // as running past the end.
    for (uint64_t done = 0; read && done < covered;) {
      const std::span<uint8_t> part(chunk.data(), std::min<uint64_t>(covered - done, kCrcChunk));
      read = source.Read(kTableOffset + done, part);
      // Each chunk continues the running CRC, starting from 0, so the result matches one pass over
      // all covered bytes.
      crc = Crc32Msb(part, crc);
      done += part.size();
    }
    if (read) facts.computedTableCrc = crc;
  }
  if (!facts.computedTableCrc) {
    AddCheck(checks, "table crc", false,
             Format("stored 0x%08x, the %u records it covers run past the end of the image",
                    h.tableCrc, h.entryCount));
    FailsWith(checks, TaggedRule::kTableCrc);
    return;
  }
  AddCrcCheck(checks, "table crc", h.tableCrc, *facts.computedTableCrc);
  FailsWith(checks, TaggedRule::kTableCrc);
}

void CheckImageLength(const TaggedImageFacts& facts, std::vector<Check>& checks) {
  const FirmwareHeader& h = facts.header;
  // The expected length comes from the sector count, plus the backup block when backupDisabled is
  // 0.
  const uint64_t expected = TaggedImageLength(h.imageSectors, h.backupDisabled == 0);
  if (h.imageLength != expected) {
    AddCheck(checks, "image length", false,
             Format("%u bytes recorded, but %u sectors%s make %llu", h.imageLength, h.imageSectors,
                    h.backupDisabled == 0 ? " and the backup block" : "", Ull(expected)));
    FailsWith(checks, TaggedRule::kImageLength);
  } else if (facts.fileLength < h.imageLength || facts.fileLength - h.imageLength >= kSector) {
    AddCheck(checks, "image length", false,
             Format("%u bytes recorded, the file has %llu", h.imageLength, Ull(facts.fileLength)));
    FailsWith(checks, TaggedRule::kImageLength);
  } else if (facts.fileLength != h.imageLength) {
    // The recorded length counts whole sectors: a last partition that ends
    // inside a sector leaves up to 511 bytes more.
    AddCheck(
        checks, "image length", true,
        Format("%u bytes in whole sectors, the file %llu", h.imageLength, Ull(facts.fileLength)));
  } else {
    AddCheck(checks, "image length", true, Format("%u bytes, as the file", h.imageLength));
  }
}

void ReadVendorArea(ImageSource& source, TaggedImageFacts& facts) {
  uint8_t first = 0;
  // When even the first vendor byte does not read, vendorFill stays empty.
  if (!source.Read(kVendorStart, std::span(&first, 1))) return;
  // Every byte of the area is compared with the first one.
  const ByteMatch uniform =
      CompareToFill(source, kVendorStart, kVendorAreaEnd - kVendorStart, first);
  // kNotMade means the area could not be compared whole, so neither field is set.
  if (uniform == ByteMatch::kNotMade) return;
  facts.vendorFill = first;
  facts.vendorUniform = uniform == ByteMatch::kEqual;
}

std::string SectorSpan(uint64_t first, uint64_t bytes) {
  // Rounds up and counts at least one sector. For first 0x40 and 1025 bytes this gives 3 sectors,
  // "sectors 0x40-0x42"; 0 bytes gives "sectors 0x40-0x40".
  const uint64_t sectors = std::max<uint64_t>(1, (bytes + kSector - 1) / kSector);
  return Format("sectors 0x%llx-0x%llx", Ull(first), Ull(first + sectors - 1));
}

// Where `length` bytes at `position`, placed as `place`, lie outside the
// image; empty when they lie in it.
std::string OutsideText(PayloadPlace place, uint64_t position, uint64_t length,
                        uint64_t fileLength) {
  switch (place) {
    case PayloadPlace::kInside:
      return {};
    // kTooLong and kBeyondLimit share the 4 GiB text; only kPastEnd names the file length.
    case PayloadPlace::kTooLong:
    case PayloadPlace::kBeyondLimit:
      return Format("%llu bytes at byte 0x%llx reach past 4 GiB", Ull(length), Ull(position));
    case PayloadPlace::kPastEnd:
      break;
  }
  return Format("%llu bytes at byte 0x%llx run past the end of the image (%llu bytes)", Ull(length),
                Ull(position), Ull(fileLength));
}

// Whether `length` bytes at `position` lie in the image and below 4 GiB.
std::string OutsideImage(uint64_t position, uint64_t length, uint64_t fileLength) {
  return OutsideText(PlacePayload(position, length, fileLength), position, length, fileLength);
}

// The check of a record, about that record; when `rule` is given it fails
// with it.
Check RecordResult(const TaggedRecord& record, std::optional<TaggedRule> rule, std::string detail) {
  // The status follows from whether a rule is given. The record index lets HasProblem find the
  // check by record.
  Check check{RecordName(record), rule ? CheckStatus::kBad : CheckStatus::kOk, std::move(detail)};
  if (rule) check.problems.push_back(*rule);
  check.record = record.index;
  return check;
}

Check BootRecordCheck(const TaggedRecord& record, const BootBlockFacts& boot, uint64_t fileLength) {
  const PartitionEntry& e = record.entry;
  const uint32_t written = boot.layout.WrittenBytes();
  // The data length must equal the bytes the block layout writes; any other value fails at once.
  if (e.dataLength != written) {
    return RecordResult(
        record, TaggedRule::kBootRecordLength,
        Format("data length %llu fits neither a boot block of %u bytes nor its gap form",
               Ull(e.dataLength), boot.layout.Bytes()));
  }
  // Both copies are tested; the first is wrapped so that the loop can skip a second copy whose
  // place is not recorded.
  for (const std::optional<uint64_t>& copy : {std::optional(boot.firstCopy), boot.secondCopy}) {
    if (!copy) continue;
    const std::string outside = OutsideImage(*copy, written, fileLength);
    if (!outside.empty()) {
      return RecordResult(record, TaggedRule::kBootCopyOutside, "boot block copy: " + outside);
    }
  }
  // A passing boot record shows its whole area of e.size sectors, not the data length.
  return RecordResult(record, std::nullopt, SectorSpan(e.offset, uint64_t{e.size} * kSector));
}

Check RecordCheck(const TaggedRecord& record, bool last, uint64_t fileLength) {
  const PartitionEntry& e = record.entry;
  const uint64_t start = uint64_t{e.offset} * kSector;
  const bool grow = (e.flag & PART_FLAG_GROW) != 0;
  // When TaggedSizeUnknown holds, a fill area counts as 0 bytes below.
  const bool sizeKnown = !TaggedSizeUnknown(e, last);
  // A fill record other than a vendor record is judged by its area, not its data.
  if ((e.flag & PART_FLAG_FILL) != 0 && e.type != PART_TYPE_VENDOR) {
    const uint64_t area = sizeKnown ? uint64_t{e.size} * kSector : 0;
    const std::string outside = OutsideImage(start, area, fileLength);
    if (!outside.empty())
      return RecordResult(record, TaggedRule::kFillArea, "fill area: " + outside);
    return RecordResult(record, std::nullopt, SectorSpan(e.offset, area) + ", fill bytes");
  }
  if ((e.flag & PART_FLAG_SKIP) != 0 && e.type != PART_TYPE_VENDOR) {
    return RecordResult(record, std::nullopt, "skipped, nothing stored");
  }
  // The record's one extent is its data, as the reader placed it.
  const PayloadPlace place = record.places.front();
  if (place != PayloadPlace::kInside) {
    // A skipped vendor record stores nothing, though its length says where
    // the vendor data would lie.
    const TaggedRule rule = HoldsPayload(e) ? PayloadRule(place) : TaggedRule::kUnstoredData;
    return RecordResult(record, rule,
                        "data: " + OutsideText(place, start, e.dataLength, fileLength));
  }
  // Only a non-growing record must keep its data within its area. For example, 4 sectors hold 2048
  // bytes, so a dataLength of 2049 fails.
  if (!grow && e.dataLength > uint64_t{e.size} * kSector) {
    return RecordResult(
        record, TaggedRule::kDataLargerThanArea,
        Format("data of %llu bytes is larger than its %u sectors", Ull(e.dataLength), e.size));
  }
  return RecordResult(record, std::nullopt, SectorSpan(e.offset, e.dataLength));
}

// A record whose data -U writes to a file named after it needs a name a
// file can take; -U refuses the image otherwise.
void CheckRecordName(const TaggedRecord& record, std::vector<Check>& checks) {
  // A name is checked only for a record that extracts to a named file; a plain name passes with no
  // check added.
  if (!ExtractsToNamedFile(record.entry) || HasPlainRecordName(record.entry)) return;
  AddCheck(checks, RecordName(record), false,
           "the name is no plain file name (empty, . or .., a / or \\, a control character, or "
           "no end within its 32 bytes), so -U cannot write its file");
  FailsWith(checks, TaggedRule::kNameNotPlain);
  // The record index is set after FailsWith so that HasProblem can find this check by record.
  checks.back().record = record.index;
}

// Sectors that a record's partition takes on the storage, as a flashing
// tool writes it: its area, or where its data ends when a growing payload
// is not held to its size. Nothing for a record that writes nothing
// (vendor, skipped, a boot block record after the first, an empty area).
std::optional<SectorExtent> RecordSectors(const TaggedImageFacts& facts, size_t i) {
  const PartitionEntry& e = facts.records[i].entry;
  // Whether the record is last is judged by the header's entryCount, so when records were cut
  // short, the last record read is not taken as last.
  const bool sizeLost = TaggedSizeUnknown(e, i + 1 == facts.header.entryCount);
  PartitionContent content = ContentOf(e.type, e.flag);
  // A boot block record counts as later unless it is the one ReadBootBlock chose.
  const bool laterBoot =
      content == PartitionContent::kBootBlock && (!facts.boot || facts.boot->record != i);
  // Vendor records and later boot records are taken as skipped, so they write no sectors.
  if (e.type == PART_TYPE_VENDOR || laterBoot) content = PartitionContent::kSkipped;
  uint32_t size = e.size;
  if (sizeLost) {
    // The block alone is known of a boot block; a fill without its size
    // fills nothing that can be told.
    const uint64_t block =
        content == PartitionContent::kBootBlock
            ? (uint64_t{facts.boot->layout.WrittenBytes()} + kSector - 1) / kSector
            : 0;
    size = static_cast<uint32_t>(block);
  }
  return WrittenSectors(content, e.offset, size, (e.flag & PART_FLAG_GROW) != 0, e.dataLength,
                        sizeLost);
}

std::string SpanText(const SectorExtent& span) {
  return Format("sectors 0x%llx-0x%llx", Ull(span.first), Ull(span.last));
}

// A flashing tool writes every partition at its sectors: two partitions
// that share a sector, or one on the image's own sectors 0 to 63, destroy
// each other. Only failures are listed.
void CheckOverlaps(const TaggedImageFacts& facts, std::vector<Check>& checks) {
  std::vector<std::optional<SectorExtent>> spans;
  // spans has one slot per record read, in the same order, empty where a record writes nothing.
  for (size_t i = 0; i < facts.records.size(); ++i) spans.push_back(RecordSectors(facts, i));
  // FoldOverlaps groups repeated overlaps; AndMore adds how many more there are to the one
  // reported.
  for (const FoldedProblem& folded : FoldOverlaps(FindTaggedLayoutProblems(spans))) {
    const LayoutProblem& problem = folded.problem;
    const std::string self =
        RecordName(facts.records[problem.partition]) + " at " + SpanText(problem.span);
    // The reserved area runs from sector 0 to area.last, which the message shows.
    if (problem.rule == LayoutRule::kReservedArea) {
      AddCheck(checks, "overlap", false,
               self + Format(" overlaps the header, table and vendor area at sectors 0x0-0x%llx",
                             Ull(problem.area.last)));
      FailsWith(checks, TaggedRule::kOverlap);
    } else if (problem.rule == LayoutRule::kOverlap) {
      AddCheck(checks, "overlap", false,
               self + " overlaps " + RecordName(facts.records[problem.other]) + " at " +
                   SpanText(problem.area) + folded.AndMore());
      FailsWith(checks, TaggedRule::kOverlap);
    }
  }
}

using BootSectorBytes = std::array<uint8_t, kBootSector>;

const char* SectorsText(BootSectors state) {
  return state == BootSectors::kPlain ? "plain" : "scrambled";
}

// The first copy gathered into the block as built, with its control sectors
// as they read.
struct BootContent {
  // The block with gap-mode spreading undone, so its sectors lie in a row.
  std::vector<uint8_t> block;
  BootSectorBytes header{};  // plain when readable
  BootSectorBytes check{};
};

void CheckBootSectors(const BootBlockFacts& boot, const BootContent& content,
                      std::vector<Check>& checks) {
  // The signature is sector 1 of the block; the header sector is 0 and the check sector is 2.
  const std::span<const uint8_t> signature =
      std::span(content.block).subspan(kBootSector, kBootSector);
  // The 4 mark bytes as text, used only for the passing message.
  const std::string mark(signature.begin() + boot_signature_at::kMark,
                         signature.begin() + boot_signature_at::kMark + 4);
  const bool nano = boot.layout.nano;
  const std::array<uint8_t, 4>& expected = LayoutMark(nano);
  const bool markOk =
      std::equal(expected.begin(), expected.end(), signature.begin() + boot_signature_at::kMark);
  AddCheck(checks, "boot signature", markOk,
           markOk ? "\"" + mark + "\", as the record's layout"
                  : Format("the %s layout's mark is missing", nano ? "Nano" : "standard"));
  FailsWith(checks, TaggedRule::kBootSignature);

  const bool headerRead = boot.header != BootSectors::kUnreadable;
  const bool checkRead = boot.check != BootSectors::kUnreadable;
  // With neither sector readable the check is not made. With one readable it fails, naming the
  // other.
  if (!headerRead && !checkRead) {
    AddCheck(checks, "boot sectors", CheckStatus::kNotMade,
             "cannot be made: the control sectors read neither plain nor with the key");
  } else if (!headerRead || !checkRead) {
    AddCheck(checks, "boot sectors", false,
             Format("the %s sector has lost its marks", headerRead ? "check" : "header"));
    FailsWith(checks, TaggedRule::kBootSectors);
  } else {
    AddCheck(checks, "boot sectors", true,
             Format("header %s, check %s", SectorsText(boot.header), SectorsText(boot.check)));
  }
  // The CRC check needs both control sectors, so it is not made unless both read.
  if (!headerRead || !checkRead) {
    AddCheck(checks, "boot sector crcs", CheckStatus::kNotMade,
             "cannot be made without the sectors");
    return;
  }
  BootSectorBytes spare{};
  // The spare sector is sector 3 of the block.
  std::copy_n(content.block.begin() + 3 * kBootSector, kBootSector, spare.begin());
  // The standard layout scrambles the spare sector with the header.
  if (!nano && boot.header == BootSectors::kScrambled) Rc4Crypt(spare);
  ByteReader reader(content.check);
  // The check sector holds three CRC16s: the header as read plain, the signature, and the spare as
  // stored.
  const bool ok = reader.U16(boot_check_at::kHeaderCrc) == Crc16(content.header) &&
                  reader.U16(boot_check_at::kSignatureCrc) == Crc16(signature) &&
                  reader.U16(boot_check_at::kSpareCrc) == Crc16(spare);
  AddCheck(
      checks, "boot sector crcs", ok,
      ok ? "header, signature and spare sector" : "a control sector differs from its checksum");
  FailsWith(checks, TaggedRule::kBootSectorCrcs);
}

void CheckBootCode(const BootBlockFacts& boot, const BootContent& content,
                   std::vector<Check>& checks) {
  const std::vector<uint8_t>& block = content.block;
  // The code length in bytes follows from the layout's code sector count.
  const uint64_t codeLength = uint64_t{boot.layout.CodeSectors()} * kBootSector;
  // The code begins right after the control sectors.
  const size_t codeStart = kBootControlSectors * kBootSector;
  if (boot.check == BootSectors::kUnreadable) {
    AddCheck(checks, "boot code crc", CheckStatus::kNotMade,
             "cannot be made without the check sector");
  } else if (codeLength > block.size() - codeStart) {
    AddCheck(checks, "boot code crc", false, "the code area runs past the block");
    FailsWith(checks, TaggedRule::kBootCodeCrc);
  } else {
    // The stored code CRC32 is read from the check sector; it is compared with a CRC taken over
    // the code area.
    const uint32_t stored = ByteReader(content.check).U32(boot_check_at::kCodeCrc);
    const uint32_t computed =
        Crc32Msb(std::span(block).subspan(codeStart, static_cast<size_t>(codeLength)));
    AddCheck(checks, "boot code crc", stored == computed,
             stored == computed ? Format("0x%08x over %llu bytes", stored, Ull(codeLength))
                                : Format("stored 0x%08x, computed 0x%08x", stored, computed));
    FailsWith(checks, TaggedRule::kBootCodeCrc);
  }
  // Only the Nano layout carries DDR checksums; the standard layout ends here.
  if (!boot.layout.nano) return;
  if (boot.header == BootSectors::kUnreadable) {
    AddCheck(checks, "boot ddr crcs", CheckStatus::kNotMade,
             "cannot be made without the header sector");
    return;
  }
  // The checksums cover the DDR copy area as it read before scrambling.
  std::array<uint8_t, kNanoDdrLimit> ddr{};
  // kNanoDdrLimit bytes are copied from kNanoFirstDdrSector onward.
  std::copy_n(block.begin() + kNanoFirstDdrSector * kBootSector, ddr.size(), ddr.begin());
  // Only when the header says scrambled are the program bytes, at most firstFileLength of them,
  // scrambled before the CRCs. kPlain and kUnknown leave the bytes as read.
  if (boot.Programs() == ProgramStorage::kScrambled) {
    const size_t programBytes = std::min<size_t>(boot.fields.firstFileLength, ddr.size());
    ScrambleProgramBlocks(std::span(ddr).first(programBytes));
  }
  ByteReader header(content.header);
  bool ok = true;
  // Each DDR sector has its CRC-CCITT in a 2-byte slot of the header; once one differs, && skips
  // the rest.
  for (size_t k = 0; k < kNanoDdrCopySectors; ++k) {
    ok = ok && header.U16(boot_header_at::kNanoDdrCrcs + 2 * k) ==
                   CrcCcitt(std::span(ddr).subspan(k * kBootSector, kBootSector));
  }
  AddCheck(checks, "boot ddr crcs", ok,
           ok ? "8 sectors of the DDR program" : "a DDR sector differs");
  FailsWith(checks, TaggedRule::kBootDdrCrcs);
}

void CheckBootCopies(const BootBlockFacts& boot, std::vector<Check>& checks) {
  // The three outcomes: the second copy's place is not recorded, a copy cannot be compared, or the
  // copies compare.
  if (!boot.secondCopy) {
    AddCheck(checks, "boot copies", CheckStatus::kNotMade,
             "cannot be made: a growing last partition does not record where the second copy lies");
  } else if (boot.copies == ByteMatch::kNotMade) {
    AddCheck(checks, "boot copies", false, "a copy does not lie in the image");
    FailsWith(checks, TaggedRule::kBootCopies);
  } else {
    const bool equal = boot.copies == ByteMatch::kEqual;
    AddCheck(checks, "boot copies", equal,
             Format("%s at sectors 0x%llx and 0x%llx", equal ? "equal" : "differ",
                    Ull(boot.firstCopy / kSector), Ull(*boot.secondCopy / kSector)));
    FailsWith(checks, TaggedRule::kBootCopies);
  }
}

// The first boot block record and its block: where the copies lie, how the
// control sectors are stored, and the checks of the block's own fields,
// made on the first copy.
void ReadBootBlock(ImageSource& source, TaggedImageFacts& facts, std::vector<Check>& checks) {
  const std::optional<size_t> index =
      TaggedBootBlockIndex(facts.records, [](const TaggedRecord& r) { return r.entry.type; });
  if (!index) {
    AddCheck(checks, "boot block", false, "no record of type 2");
    FailsWith(checks, TaggedRule::kNoBootBlock);
    return;
  }
  BootBlockFacts boot;
  boot.record = *index;
  const PartitionEntry& e = facts.records[*index].entry;
  boot.fields = GetBootFields(e);
  boot.layout = BootBlockLayoutOf(e);
  boot.firstCopy = uint64_t{e.offset} * kSector;
  // Last is judged by the header's count, as in RecordSectors.
  const bool last = boot.record + 1 == facts.header.entryCount;
  if (!TaggedSizeUnknown(e, last)) {
    // Without a known size, secondCopy stays empty and CheckBootCopies reports that the check is
    // not made.
    boot.secondCopy = SecondBootCopySector(e.offset, e.size) * kSector;
  }
  const uint32_t written = boot.layout.WrittenBytes();
  // Only a block the format can describe is read: its sector counts are
  // 16-bit fields, which bounds the memory a hostile record can claim.
  BootBlockLayout possible;
  const bool describable =
      PlanBootBlockLayout(boot.layout.nano, boot.layout.gap, boot.fields.firstFileLength,
                          boot.fields.secondFileLength, possible);
  if (!describable) {
    AddCheck(checks, "boot block", false,
             Format("programs of %u and %u bytes do not fit a %s boot block",
                    boot.fields.firstFileLength, boot.fields.secondFileLength,
                    boot.layout.nano ? "Nano" : "standard"));
    FailsWith(checks, TaggedRule::kBootBlockTooLarge);
  } else if (source.Contains(boot.firstCopy, written)) {
    boot.written.resize(written);
    if (!source.Read(boot.firstCopy, boot.written)) boot.written.clear();
  }
  if (boot.secondCopy) {
    // The copies are compared even when the layout cannot be described.
    boot.copies = CompareRanges(source, boot.firstCopy, *boot.secondCopy, written);
  }
  CheckBootCopies(boot, checks);
  if (!boot.written.empty()) {
    BootContent content;
    // Gap mode spreads the block; GatherGaps brings the sectors together so that control and code
    // sectors can be addressed in a row.
    content.block = boot.layout.gap ? GatherGaps(boot.written) : boot.written;
    // Sector 0 is the header and sector 2 the check sector, each tested with its own marks.
    boot.header = ReadControlSector(content.block, 0, HasHeaderMarks, content.header);
    boot.check = ReadControlSector(content.block, 2, HasCheckMarks, content.check);
    if (boot.header != BootSectors::kUnreadable) {
      boot.plainProgramsField = ByteReader(content.header).U32(boot_header_at::kPlainPrograms);
    }
    CheckBootSectors(boot, content, checks);
    CheckBootCode(boot, content, checks);
  }
  // The facts are kept even when the block failed, so later record and overlap checks know which
  // record was chosen.
  facts.boot = std::move(boot);
}

void CheckBackupBlock(ImageSource& source, TaggedImageFacts& facts, std::vector<Check>& checks) {
  facts.backupExpected = facts.header.backupDisabled == 0;
  // The block follows the last byte of the partition areas, so it is the
  // end of the file.
  facts.backupPosition = facts.fileLength - std::min<uint64_t>(facts.fileLength, kBackupBlockSize);
  if (!facts.backupExpected) {
    AddCheck(checks, "backup block", true, "none, the header says so");
    return;
  }
  TableBlock front{};
  TableBlock back{};
  // The block at the end must equal what MakeBackupBlock builds from the block at byte 0. If
  // either read fails, the result stays kNotMade.
  if (source.Read(0, front) && source.Read(facts.backupPosition, back)) {
    facts.backupBlock = back == MakeBackupBlock(front) ? ByteMatch::kEqual : ByteMatch::kDiffer;
  }
  const std::string where = Format("at byte 0x%llx", Ull(facts.backupPosition));
  if (facts.backupBlock == ByteMatch::kNotMade) {
    AddCheck(checks, "backup block", false, where + " does not lie in the image");
    FailsWith(checks, TaggedRule::kBackupBlock);
  } else {
    const bool equal = facts.backupBlock == ByteMatch::kEqual;
    AddCheck(checks, "backup block", equal,
             where + (equal ? ", equal to header and table" : ", differs from header and table"));
    FailsWith(checks, TaggedRule::kBackupBlock);
  }
}

}  // namespace

// Both kInside and kPastEnd map to kDataPastEnd; callers pass only places outside the image.
TaggedRule PayloadRule(PayloadPlace place) {
  switch (place) {
    case PayloadPlace::kTooLong:
      return TaggedRule::kDataTooLong;
    case PayloadPlace::kBeyondLimit:
      return TaggedRule::kDataBeyondLimit;
    case PayloadPlace::kInside:
    case PayloadPlace::kPastEnd:
      break;
  }
  return TaggedRule::kDataPastEnd;
}

// Without a record, any failing check with the rule matches. With one, only the checks tagged with
// that record index match.
bool HasProblem(const std::vector<Check>& checks, TaggedRule rule, std::optional<uint32_t> record) {
  return std::any_of(checks.begin(), checks.end(), [&](const Check& c) {
    return c.status == CheckStatus::kBad && (!record || c.record == record) &&
           std::find(c.problems.begin(), c.problems.end(), rule) != c.problems.end();
  });
}

// Field value 0 means scrambled and 1 means plain; any other value, or no readable header sector,
// gives kUnknown.
ProgramStorage BootBlockFacts::Programs() const {
  if (!plainProgramsField) return ProgramStorage::kUnknown;
  if (*plainProgramsField == 0) return ProgramStorage::kScrambled;
  if (*plainProgramsField == 1) return ProgramStorage::kPlain;
  return ProgramStorage::kUnknown;
}

TaggedImageFacts ReadTaggedImage(ImageSource& source) {
  TaggedImageFacts facts;
  facts.fileLength = source.Length();
  std::vector<Check>& checks = facts.checks;
  ReadHeader(source, facts);
  CheckHeader(facts, checks);
  // CheckHeader always adds the header check first, so it is at index 0.
  const size_t headerCheck = 0;
  // This is the index the next check takes. It is the records check only when ReadRecords adds
  // one, which the next test finds by its rule.
  const size_t recordsCheck = checks.size();
  ReadRecords(source, facts, checks);
  const bool recordsUnread = checks[recordsCheck].status == CheckStatus::kBad &&
                             checks[recordsCheck].problems.front() == TaggedRule::kRecordsUnread;
  CheckTablePlace(facts, checks[headerCheck], recordsUnread ? &checks[recordsCheck] : nullptr);
  CheckImageLength(facts, checks);
  ReadVendorArea(source, facts);
  // Boot checks are gathered apart so that they are listed last, though the boot block must be
  // read before the record checks that use facts.boot.
  std::vector<Check> bootChecks;
  ReadBootBlock(source, facts, bootChecks);
  for (size_t i = 0; i < facts.records.size(); ++i) {
    const TaggedRecord& record = facts.records[i];
    const bool last = i + 1 == facts.header.entryCount;
    // Records of the boot block type are checked as boot blocks only when they are the chosen one;
    // others of that type are listed as not built.
    if (record.entry.type != PART_TYPE_IDBLOCK) {
      checks.push_back(RecordCheck(record, last, facts.fileLength));
      CheckRecordName(record, checks);
    } else if (facts.boot && facts.boot->record == i) {
      checks.push_back(BootRecordCheck(record, *facts.boot, facts.fileLength));
    } else {
      checks.push_back(
          RecordResult(record, std::nullopt, "not built: only the first boot block record is"));
    }
  }
  // Overlaps come after the boot block read, since RecordSectors needs facts.boot.
  CheckOverlaps(facts, checks);
  CheckBackupBlock(source, facts, checks);
  // The boot checks go to the end of the list, after the backup block check.
  checks.insert(checks.end(), bootChecks.begin(), bootChecks.end());
  return facts;
}

}  // namespace imgweld
