#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imgweld {

// What both image readers share: the checks they make, the problems by
// kind that commands decide from, and how a text read from an image is
// shown.

enum class ImageKind { kTagged, kGpt, kOther };

// What the first sectors of a file show it to be.
struct FileForm {
  ImageKind kind = ImageKind::kOther;
  // For a file that starts like a disk but has no GPT a reader can use:
  // what was found, as a clause ("it has a protective MBR but ...").
  std::string found;
};

// One verified property of an image.
enum class CheckStatus {
  kOk,
  kBad,
  kNotMade,  // cannot be made, for a reason that is no damage (a key that does not fit)
};

// What a check of a tagged image found wrong, by kind. A command that
// acts on an image decides from these, not from a check's name or wording,
// which are written for people and may change.
enum class TaggedRule {
  // The header check.
  kHeaderCutShort,  // the file is shorter than the header
  kFileTooLong,     // longer than any image: every position is 32 bits
  kHeaderLength,    // the header length field is not 512
  kTableSector,     // the table does not start at sector 1
  kRecordSize,      // records lie apart by other than 128 bytes, without overlapping
  kRecordsOverlap,  // more than one record, less than 128 bytes apart
  kNoRecords,
  kTooManyRecords,  // more than the table area holds
  // The table as the header places it; the header check or the records
  // check fails with it.
  kTableBeyondLimit,  // its last record ends past 4 GiB
  kTableCutShort,     // its last record ends past the end of the file
  kRecordsUnread,     // the records check: a record the header counts did not read
  kHeaderCrc,
  kTableCrc,
  kImageLength,
  // A record's check.
  kDataTooLong,         // 4 GiB or longer
  kDataBeyondLimit,     // ends past 4 GiB
  kDataPastEnd,         // ends past the end of the file
  kUnstoredData,        // any of the three above, of a record that stores no payload
  kDataLargerThanArea,  // more data than its sectors hold
  kFillArea,            // the area of a fill record does not lie in the image
  kNameNotPlain,        // a named file cannot be written for it
  kBootRecordLength,    // the data length fits no boot block of its programs
  kBootCopyOutside,     // a copy of the boot block does not lie in the image
  kOverlap,
  kBackupBlock,
  // The boot block's own checks.
  kNoBootBlock,
  kBootBlockTooLarge,  // its programs fit no boot block
  kBootCopies,
  kBootSignature,
  kBootSectors,
  kBootSectorCrcs,
  kBootCodeCrc,
  kBootDdrCrcs,
};

// What a check of a partition-table image found wrong, by kind, for the
// same reason as TaggedRule: commands decide from these.
enum class GptRule {
  // The protective MBR check.
  kMbrNotPackers,       // the packer's image: other bytes than the one record it writes
  kNoProtectiveRecord,  // no record of type 0xEE, or no signature 55 AA
  kProtectiveStart,     // the record of type 0xEE does not start at sector 1
  kProtectiveSize,      // it covers neither the disk after sector 0 nor 0xFFFFFFFF sectors
  // Records in use beside the one of type 0xEE. The check holds, since
  // every GPT reader accepts a hybrid MBR, but the packer never writes one.
  kHybridMbr,
  // The header check; one check may find several.
  kNoHeader,         // no "EFI PART" at sector 1
  kHeaderRevision,   // not 1.0
  kHeaderSize,       // not 92 on the packer's images, not 92 to 512 on others
  kHeaderOwnSector,  // names another sector than 1 as its own
  kArrayPlace,       // not the packer's 128 entries of 128 bytes at sector 2;
                     // on other disks, no array of whole entries before the usable sectors
  kFirstUsable,      // the packer's first usable sector is not 34
  kUsableRange,      // other disks: no usable sectors, or they reach the backup header
  kLayoutMark,       // the primary's layout mark is not that of the table in use
  kPartitionCount,   // the packer's partition count is more than the header records lengths of
  kHeaderCrc,
  kArrayCrc,
  kArrayOutside,  // the array check: the partition array does not lie in the image
  // An entry's check (its record is the entry's place in the array).
  kEntryOutsideUsable,  // its sectors are not inside the usable sectors
  kPayloadPastEnd,      // the payload length the header records runs past the end of the image
  kUncountedEntry,      // in use, past the partition count of the packer's header
  // The backup check.
  kBackupMissing,        // no backup header where it is looked for
  kBackupUnsound,        // found, but fails a checksum, names another sector or has no array
  kBackupHeaderDiffers,  // it does not mirror the primary header
  kBackupArrayDiffers,   // its array differs from the primary's
  // The overlap check: an entry on the protective MBR and GPT (judged on
  // the packer's images only), or on an earlier entry's sectors.
  kReservedArea,
  kOverlap,
  // The usable sectors check.
  kUsableEnd,       // the last usable sector leaves the backup array no place of its own
  kDiskPastLimit,   // the disk the header describes reaches past 4 GiB
  kBackupNotAtEnd,  // the backup header does not end the disk (the packer's: the file)
  kFilePastUsable,  // without a backup, the file reaches past the last usable sector
};

struct Check {
  std::string name;  // what was checked, e.g. "header crc"
  CheckStatus status = CheckStatus::kOk;
  std::string detail;  // what was found
  // Of a tagged image's check that fails: each thing it found wrong. Empty
  // when the check holds or could not be made.
  std::vector<TaggedRule> problems = {};
  // The record a check is about: its place in the tagged image's table, or
  // in the partition array.
  std::optional<uint32_t> record = {};
  // Of a partition-table image's check that fails: each thing it found
  // wrong. Empty when the check holds (but for kHybridMbr) or could not be
  // made.
  std::vector<GptRule> gptProblems = {};
};

// Whether a check fails with a problem of `rule` (about record `record`,
// when given).
bool HasProblem(const std::vector<Check>& checks, TaggedRule rule,
                std::optional<uint32_t> record = std::nullopt);
// Whether a check found `rule` (about entry `record`, when given); only
// kHybridMbr is found by a check that holds.
bool HasProblem(const std::vector<Check>& checks, GptRule rule,
                std::optional<uint32_t> record = std::nullopt);

// True when no check failed; checks that could not be made do not count.
bool AllChecksHold(const std::vector<Check>& checks);

void AddCheck(std::vector<Check>& checks, std::string name, CheckStatus status, std::string detail);
// A check that holds when `ok`.
void AddCheck(std::vector<Check>& checks, std::string name, bool ok, std::string detail);
// A checksum check: the value when stored and computed agree, both when not.
void AddCrcCheck(std::vector<Check>& checks, std::string name, uint32_t stored, uint32_t computed);

// A text from an image as a listing shows it: every byte that is no
// printable UTF-8 text (below 0x20, 0x7F, the C1 controls U+0080 to U+009F,
// bytes of no well-formed sequence) becomes "\xNN", so that nothing read
// from an image reaches the terminal as a command or breaks the columns.
std::string Printable(const std::string& text);

}  // namespace imgweld
