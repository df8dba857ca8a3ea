#include "kit/Kit.h"

#include <ctime>
#include <map>
#include <optional>
#include <sstream>

#include "config/ConfigDocument.h"
#include "image/FirmwareImage.h"
#include "image/ImageFiles.h"
#include "kit/ForeignGptKit.h"
#include "kit/RebuildConfig.h"
#include "pack/GptWriter.h"
#include "pack/ImagePlan.h"
#include "pack/PackContext.h"
#include "pack/PackFirmware.h"
#include "pack/PackOptions.h"
#include "pack/PackTime.h"
#include "pack/PartitionList.h"
#include "unpack/OutputNames.h"
#include "unpack/UnpackRefusals.h"

namespace imgweld {
namespace {

// Why a payload cannot be written as a file of its own, by where the reader
// placed it, or nothing.
std::optional<std::string> PayloadFault(const ExtractedFile& file) {
  switch (file.place) {
    case PayloadPlace::kInside:
      return std::nullopt;
    case PayloadPlace::kTooLong:
      return "the data of " + file.name + " is 4 GiB or longer";
    case PayloadPlace::kBeyondLimit:
      return "the data of " + file.name + " lies beyond 4 GiB";
    case PayloadPlace::kPastEnd:
      return "the data of " + file.name + " runs past the end of the image";
  }
  return std::nullopt;
}

// What keeps the files of a tagged image from being written at all, as -U
// refuses it before its first file: a header or table it refuses, a payload
// outside the image. A record whose name no file can take, which -U refuses,
// has its file named after the record instead ("partition<n>.img"), as a
// partition-table image's kit names it.
std::optional<std::string> TaggedFault(const TaggedImageFacts& facts,
                                       const TableExtraction& extraction) {
  // The header and table are judged by -U's own table of refusals.
  if (std::optional<std::string> reason = TableRefusalReason(facts)) return reason;
  for (const RecordExtraction& record : extraction.records) {
    for (const ExtractedFile& file : record.files) {
      if (std::optional<std::string> fault = PayloadFault(file)) return fault;
    }
  }
  return std::nullopt;
}

// The packer's plan of `document` for the kit's form; false after the
// report, with the packer's own words on `messages` first.
bool PlanKit(const Kit& kit, const ConfigDocument& document, const PackContext& context,
             const RebuildReport& report, Output& messages, ImagePlan& plan) {
  if (kit.form == KitForm::kPartitionTable) {
    GuidMap guids;
    ReadPartitionTypeGuids(document, guids);
    GptFirmwarePlan planned;
    if (!PlanGptFirmware(document, context, guids, kImageFileName, planned)) {
      return report.Fail(std::string(kPackerRefuses));
    }
    plan = std::move(planned.plan);
    return true;
  }
  // The header is dated from the Date key, which carries every date a
  // header holds; SOURCE_DATE_EPOCH, on the first line, only those since 1970.
  std::optional<std::tm> packTime;
  if (!ReadDateKey(document, packTime, messages) || !packTime) {
    return report.Fail("the configuration names no Date the packer takes");
  }
  TaggedFirmwarePlan planned;
  if (!PlanTaggedFirmware(document, context, kImageFileName, *packTime, planned)) {
    return report.Fail(std::string(kPackerRefuses));
  }
  plan = std::move(planned.plan);
  return true;
}

// A vendor-type partition of no data that the packer writes from a file of
// no bytes. The table's first record, the vendor area, is made by the packer
// itself.
bool PackedFromEmptyFile(const TaggedRecord& record) {
  const PartitionEntry& e = record.entry;
  return record.index != 0 && e.type == PART_TYPE_VENDOR && e.dataLength == 0 &&
         (e.flag & (PART_FLAG_SKIP | PART_FLAG_FILL)) == 0;
}

}  // namespace

std::vector<TaggedKitFile> TaggedKitEntries(const TaggedImageFacts& facts) {
  std::map<uint32_t, std::vector<KitFile>> extracted;
  TableExtraction plan = PlanExtraction(facts.records);
  for (const RecordExtraction& extraction : plan.records) {
    const bool boot = extraction.record->entry.type == PART_TYPE_IDBLOCK;
    for (const ExtractedFile& file : extraction.files) {
      extracted[extraction.record->index].push_back({file.name, file.extent, boot, file.place});
    }
  }
  std::vector<TaggedKitFile> entries;
  for (const TaggedRecord& record : facts.records) {
    const auto files = extracted.find(record.index);
    if (files != extracted.end()) {
      for (const KitFile& file : files->second) entries.push_back({record.index, file});
    } else if (PackedFromEmptyFile(record)) {
      // Named after -U's files, so that theirs stay as -U names them.
      const std::string name = plan.namer.Take(
          PartitionFileBase(record.entry.Name(), HasPlainRecordName(record.entry), record.index));
      const PayloadExtent empty{uint64_t{record.entry.offset} * kSectorSize, 0, false};
      entries.push_back({record.index, {name, empty, false}});
    }
  }
  return entries;
}

std::vector<KitFile> TaggedKitFiles(const TaggedImageFacts& facts) {
  std::vector<KitFile> files;
  for (const TaggedKitFile& entry : TaggedKitEntries(facts)) files.push_back(entry.file);
  return files;
}

bool TaggedKitWritable(const TaggedImageFacts& facts, const std::string& where, Output& out) {
  const std::optional<std::string> fault = TaggedFault(facts, PlanExtraction(facts.records));
  return !fault || RebuildReport{out, where, kCannotBeTakenApart}.Fail(*fault);
}

bool BuildTaggedKit(const TaggedImageFacts& facts, const std::string& where, Output& out,
                    Kit& kit) {
  if (!TaggedKitWritable(facts, where, out)) return false;
  const TableExtraction extraction = PlanExtraction(facts.records);
  for (const OutputNote& note : extraction.notes) {
    const uint32_t index = extraction.records[note.record].record->index;
    out.Note(where, Format("partition record %u: ", index) + note.text);
  }
  kit = Kit{};
  kit.form = KitForm::kTagged;
  kit.files = TaggedKitFiles(facts);
  std::string config;
  if (!BuildRebuildConfig(facts, where, out, config)) return true;
  kit.config = std::move(config);
  return true;
}

KitCheck CheckKit(ImageSource& source, const Kit& kit, const std::string& where, Output& out) {
  ConfigDocument document;
  std::istringstream text(kit.config);
  document.Parse(text, false);
  const RebuildReport report{out, where, kNotRebuiltExactly};
  const PackOptions options = ResolvePackOptions(document, std::string());
  const ImageInputs inputs(source, kit.files);
  // The packer's words are held until every file was served: a file the
  // system could not make is no fault of the configuration's.
  StringOutput held;
  bool planned = false;
  ImagePlan plan;
  {
    PackerMessages messages(held, where);
    // The partition lines of reading the list are -P's progress; a check
    // prints no progress.
    DiscardedOutput progress;
    const PackContext context{options, messages, &inputs, &progress};
    planned = PlanKit(kit, document, context, RebuildReport{held, where, kNotRebuiltExactly},
                      messages, plan);
    if (planned && plan.failure) plan.failure->Print(messages);
  }
  if (!inputs.Failure().empty()) {
    out.Note(where, "cannot compare the rebuilt image: " + inputs.Failure());
    return KitCheck::kFailed;
  }
  out.WriteDiagnostic(held.Diagnostics());
  if (!planned) return KitCheck::kDiffers;
  if (plan.failure) {
    report.Fail(std::string(kPackerRefuses));
    return KitCheck::kDiffers;
  }
  const bool same = kit.foreign
                        ? CompareForeignGpt(source, plan, inputs, options.fillByte, where, out)
                        : ComparePlannedImage(source, plan, inputs, options.fillByte, report);
  return same ? KitCheck::kRebuilds : KitCheck::kDiffers;
}

}  // namespace imgweld
