#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "config/ConfigDocument.h"
#include "image/FirmwareImage.h"
#include "image/ImageReader.h"
#include "unpack/UnpackSettings.h"

namespace imgweld {

// Which files unpacking writes for the records of a tagged image, and what
// "setting.ini" says about them, decided for the whole table at once so that
// no payload is lost or written over another:
// - every record that holds data gets a file of its own. The first record
//   of a name writes "<name>.img"; a later one of the same name, or of a
//   name that differs only in letter case, in any script (one file on a
//   case-folding file system), writes "<name>.img.<n>" (n = 2, 3, ...), a
//   form no other output takes: every other partition file ends in ".img",
//   the boot files in ".bin". A name no file can take gives
//   "partition<number>.img", numbered alike.
// - the boot block the image holds (the first boot block record, which the
//   packer builds and -V checks) gives the two boot files. A later boot
//   block record without programs, as the tagged image leaves every boot
//   block record after the first, writes nothing; one with programs writes
//   them numbered like a repeated name.
// - a vendor-type record that holds data is extracted under its name, but
//   "setting.ini" keeps leaving vendor records out.

// The name as a case-folding directory compares it: every character of its
// UTF-8 mapped to upper case (Unicode simple mapping, as exFAT's up-case
// table and vfat do); a byte that is no part of valid UTF-8 stays as it is,
// and ASCII letters around it are mapped all the same. Two names of one key
// are one file there.
std::string CaseFolded(const std::string& name);

// Hands out the output files of one run: the first file of a name gets it as
// it is, a later one of the same key (CaseFolded) "<name>.<n>" with the
// lowest n from 2 on that no file of the run holds. Every plain output name
// ends in ".img" or ".bin", never in a digit, so numbered names meet none.
class FileNamer {
 public:
  std::string Take(const std::string& name);
  // Whether `name` itself, letter case and all, was handed out before.
  bool Taken(const std::string& name) const { return exact_.count(name) != 0; }

 private:
  std::set<std::string> keys_;
  std::set<std::string> exact_;
};

// The file a partition's data is written to before numbering: "<name>.img",
// or "partition<number>.img" when the name is no file name (`plain` false).
std::string PartitionFileBase(const std::string& name, bool plain, size_t number);

// What the decision needs to know of one record.
struct RecordFacts {
  std::string name;
  uint32_t type = 0;
  bool holdsData = false;    // payload bytes stored for it: a length, not skipped
  bool hasPrograms = false;  // boot block record: program lengths recorded
  bool nano = false;         // boot block record: the Nano layout
  bool plainName = true;     // the name can be a file name (HasPlainRecordName)
  uint32_t number = 0;       // shown in "partition<number>.img": the record's index
};

// The facts of a record as stored in the image.
RecordFacts FactsOf(const PartitionEntry& entry);

// What unpacking does with one record.
// Why a partition's file is numbered: its name, or its name in another
// letter case, was an earlier partition's.
enum class Numbered { kNo, kSameName, kCaseOnly };

struct RecordOutput {
  // Files written from it, in this order: the payload, or the DDR program
  // and the loader. Empty: nothing is written.
  std::vector<std::string> files;
  bool inSettings = false;   // it gets a "UserPart<n>" section
  std::string settingsFile;  // that section's `File`
  std::string nano;          // boot block record: `Nano` of `System`, that of the boot block held
  Numbered numbered = Numbered::kNo;
};

// Something about a record that a user should hear of: what unpacking does
// differently from one file per name and one boot block.
struct OutputNote {
  size_t record = 0;  // index into the facts given
  std::string text;
};

struct OutputNames {
  std::vector<RecordOutput> records;  // one per record given, in the same order
  std::vector<OutputNote> notes;
  FileNamer namer;  // every file handed out, for files a kit adds after these
};

// Decides the outputs of `records`, given in table order.
OutputNames DecideOutputNames(std::span<const RecordFacts> records);

// Puts the decided `File` (and the `Nano` of the boot block held) into the
// section "UserPart<number>" that the "setting.ini" writer made for a record.
void ApplyOutputNames(ConfigDocument& document, uint32_t number, const RecordOutput& output,
                      uint32_t type);

// What -U writes for a whole table: for every record that gets an output, its
// decided names with where each file's bytes lie in the image. -U extracts
// from this, and the rebuild check serves its inputs from it, so both name
// every file alike.
struct RecordExtraction {
  const TaggedRecord* record = nullptr;
  RecordOutput output;
  std::vector<ExtractedFile> files;  // output.files with their extents
};

struct TableExtraction {
  std::vector<RecordExtraction> records;  // in table order
  std::vector<OutputNote> notes;          // `record` indexes into `records`
  FileNamer namer;                        // every file named above
};

// Whether a record gets any output: every record but a vendor-type one
// without data.
bool GetsOutput(const PartitionEntry& entry);

TableExtraction PlanExtraction(std::span<const TaggedRecord> records);

}  // namespace imgweld
