#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/BootBlock.h"
#include "image/FirmwareImage.h"
#include "image/ImageChecks.h"
#include "image/ImageSource.h"
#include "image/LayoutRules.h"

namespace imgweld {

// The reader of a tagged image: the facts of its header, table, boot block
// and backup block, and the checks made of them.

struct TaggedRecord {
  uint32_t index = 0;  // position in the table
  EntryBytes bytes{};  // as stored
  PartitionEntry entry;
  // Where its stored data lies: the two programs of a boot block record, the
  // payload of any other. Taken from the record alone.
  std::vector<PayloadExtent> extents;
  // Where each of `extents` lies in the file, in the same order: every
  // extent is placed, also those no record check takes as data (the boot
  // programs, the data of skipped and fill records), since -U writes each
  // one to a file and refuses one it cannot read whole by this verdict.
  std::vector<PayloadPlace> places;
};

// How the boot programs are stored, as the header sector says.
enum class ProgramStorage {
  kPlain,
  kScrambled,
  kUnknown,  // the header sector does not read, or its field is neither 0 nor 1
};

struct BootBlockFacts {
  size_t record = 0;  // index into TaggedImageFacts::records
  BootFields fields;
  BootBlockLayout layout;
  uint64_t firstCopy = 0;  // byte positions in the image
  // Nothing when the record does not say where the second copy lies: a
  // growing last partition has its size stored as 0xFFFFFFFF.
  std::optional<uint64_t> secondCopy;
  // The first copy as written (spread in gap mode); empty when it does not
  // lie in the image.
  std::vector<uint8_t> written;
  BootSectors header = BootSectors::kUnreadable;
  BootSectors check = BootSectors::kUnreadable;
  // Header byte 8, when the header sector reads: 0 means the programs are
  // stored scrambled, 1 plain.
  std::optional<uint32_t> plainProgramsField;
  // The two copies compared; kNotMade also when the second copy's place is
  // not recorded.
  ByteMatch copies = ByteMatch::kNotMade;

  ProgramStorage Programs() const;
};

struct TaggedImageFacts {
  uint64_t fileLength = 0;
  HeaderBytes headerBytes{};  // zero past the end of a short file
  FirmwareHeader header;
  uint32_t computedHeaderCrc = 0;
  // Nothing when the records the checksum covers do not lie in the image.
  std::optional<uint32_t> computedTableCrc;
  // The records that lie in the image, at most as many as the table area
  // holds (28), in table order.
  std::vector<TaggedRecord> records;
  // The vendor area (sectors 8 to 63): its first byte, and whether every
  // byte equals it; nothing when the area does not lie in the image.
  std::optional<uint8_t> vendorFill;
  bool vendorUniform = false;
  // The first boot block record, when there is one.
  std::optional<BootBlockFacts> boot;
  bool backupExpected = false;
  uint64_t backupPosition = 0;
  // The backup block against header and table; kNotMade when it is not
  // expected or does not lie in the image.
  ByteMatch backupBlock = ByteMatch::kNotMade;
  std::vector<Check> checks;
};

TaggedImageFacts ReadTaggedImage(ImageSource& source);

// The problem of data placed as `place` (not kInside): one of kDataTooLong,
// kDataBeyondLimit and kDataPastEnd.
TaggedRule PayloadRule(PayloadPlace place);

}  // namespace imgweld
