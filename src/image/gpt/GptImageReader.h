#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Output.h"
#include "image/GptRecords.h"
#include "image/ImageChecks.h"
#include "image/ImageSource.h"
#include "image/LayoutRules.h"

namespace imgweld {

// The reader of a partition-table image: the facts of its MBR, both GPTs
// and their entries, and the checks made of them.

// The part of RecognizeImage that finds a disk.
FileForm RecognizeDisk(ImageSource& source);

struct GptEntryFacts {
  uint32_t index = 0;
  GptEntry entry;
  std::string name;  // narrowed; the byte 0xFF for a unit no byte widens to
  // The payload length the header records for this entry (the first 49).
  std::optional<uint64_t> recordedLength;
};

// Which GPT a disk is read from. As UEFI reads a disk, a primary header
// or array that fails its checksum is not used; the backup is, when it is
// sound.
enum class GptTableInUse { kPrimary, kBackup, kNeither };

struct GptImageFacts {
  uint64_t fileLength = 0;
  SectorBytes mbrBytes{};
  SectorBytes headerBytes{};  // the primary header's sector
  GptHeader primary;          // the primary header as stored
  // The header of the table in use, in the primary's form (its own sector
  // 1, the other header at the disk's end, the array at sector 2): the
  // primary, or the backup when the primary is not sound and the backup is;
  // the primary also when neither is.
  GptHeader header;
  GptTableInUse table = GptTableInUse::kNeither;
  // Why the primary is not used ("fails its checksum"); empty when it is.
  std::string primaryFault;
  std::optional<uint32_t> computedHeaderCrc;  // nothing for an impossible header size
  std::optional<uint32_t> computedArrayCrc;   // nothing when the array is not in the image
  // The entries of the table in use: on the packer's images those the
  // header counts, then every other entry that has a type; on other disks
  // every entry that has a type.
  std::vector<GptEntryFacts> entries;
  // Where the backup header was looked for, and what was found there.
  std::optional<uint64_t> backupPosition;
  std::optional<GptHeader> backup;
  bool backupSound = false;  // its header and array pass their checksums
  std::vector<Check> checks;

  bool Compact() const { return header.layoutMarker == kGptCompactMarker; }
  // Whether the header carries the packer's layout mark, and so its
  // private fields from byte 108 on.
  bool PackerLayout() const {
    return header.layoutMarker == kGptCompactMarker || header.layoutMarker == kGptPaddedMarker;
  }
  // Records of the MBR in use besides the one of type 0xEE: a hybrid MBR.
  uint32_t HybridRecords() const;
  // The disk's sector count, or nothing when the GPT leaves it open.
  std::optional<uint64_t> DiskEnd() const;
};

GptImageFacts ReadGptImage(ImageSource& source);

// The line on standard error that says a disk is read from its backup GPT
// because its primary is not sound; nothing when the primary is read.
void NoteGptTable(const GptImageFacts& facts, const std::string& where, Output& out);

}  // namespace imgweld
