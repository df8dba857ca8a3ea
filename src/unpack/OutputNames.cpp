#include "unpack/OutputNames.h"

#include <locale.h>
#include <wctype.h>

#include <optional>
#include <utility>

#include "config/ConfigKeys.h"
#include "image/BootBlock.h"
#include "image/LayoutRules.h"

namespace imgweld {
namespace {

struct BootFiles {
  std::string ddr;
  std::string loader;
};

BootFiles BootFilesFor(bool nano) {
  const BootFileNames names = BootProgramFileNames(nano);
  return {names.ddr, names.loader};
}

// The C.UTF-8 locale's character classes, for towupper_l; null where the
// system has no such locale.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Without the locale, every character beyond ASCII folds to this one: names
// that might be one file are numbered rather than risk one replacing another.
constexpr char32_t kUnknownFold = 0xFFFD;

char32_t UpperCase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  const locale_t locale = Utf8Locale();
  if (locale == locale_t{}) return kUnknownFold;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

// The forms of a UTF-8 sequence of 2, 3 and 4 bytes: the lead byte's marker
// bits, and the least code point each may carry (less is an overlong form).
struct Utf8Form {
  unsigned char mask;
  unsigned char marker;
  size_t length;
  char32_t least;
};
constexpr Utf8Form kUtf8Forms[] = {
    {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};

// The code point of the UTF-8 sequence at `text[at]` and its length, or
// nothing when the bytes there are no valid sequence (a stray byte, an
// overlong form, a surrogate or a value past U+10FFFF).
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
  for (const Utf8Form& form : kUtf8Forms) {
    if ((lead & form.mask) != form.marker) continue;
    if (at + form.length > text.size()) return std::nullopt;
    char32_t c = lead & static_cast<unsigned char>(~form.mask);
    for (size_t i = 1; i < form.length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (byte(at + i) & 0x3F);
    }
    if (c < form.least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, size_t>{c, form.length};
  }
  return std::nullopt;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  const Utf8Form& form = c < 0x800 ? kUtf8Forms[0] : c < 0x10000 ? kUtf8Forms[1] : kUtf8Forms[2];
  size_t shift = 6 * (form.length - 1);
  out.push_back(static_cast<char>(form.marker | (c >> shift)));
  while (shift != 0) {
    shift -= 6;
    out.push_back(static_cast<char>(0x80 | ((c >> shift) & 0x3F)));
  }
}

// The boot block record whose programs the image holds.
std::optional<size_t> HeldBootBlock(std::span<const RecordFacts> records) {
  return TaggedBootBlockIndex(records, [](const RecordFacts& r) { return r.type; });
}

void DecideBootBlock(const RecordFacts& facts, size_t index, bool held, const std::string& nano,
                     OutputNames& names) {
  FileNamer& namer = names.namer;
  RecordOutput& output = names.records[index];
  const BootFiles standard = BootFilesFor(facts.nano);
  output.inSettings = true;
  output.nano = nano;
  if (!held && !facts.hasPrograms) {
    // The setting.ini section stays as it always was, so packing it lays
    // out the same partition; the tagged image builds it no programs anyway.
    output.settingsFile = standard.ddr + "," + standard.loader;
    names.notes.push_back(
        {index,
         "the tagged image holds no boot programs for a boot block partition after the first; "
         "-U writes no boot files for it"});
    return;
  }
  output.files = {namer.Take(standard.ddr), namer.Take(standard.loader)};
  output.settingsFile = output.files[0] + "," + output.files[1];
  if (!held) {
    names.notes.push_back({index, "a second boot block with programs; -U writes them as " +
                                      output.files[0] + " and " + output.files[1] +
                                      ", and packing builds only the first boot block"});
  }
}

void DecidePartition(const RecordFacts& facts, size_t index, OutputNames& names) {
  RecordOutput& output = names.records[index];
  const bool vendor = facts.type == PART_TYPE_VENDOR;
  if (vendor && !facts.holdsData) return;  // the vendor area: nothing to extract
  const std::string plain = PartitionFileBase(facts.name, facts.plainName, facts.number);
  const bool sameName = names.namer.Taken(plain);
  const std::string file = names.namer.Take(plain);
  output.files = {file};
  if (file != plain) output.numbered = sameName ? Numbered::kSameName : Numbered::kCaseOnly;
  if (output.numbered == Numbered::kSameName) {
    names.notes.push_back({index, "the partition name " + facts.name +
                                      " is used by an earlier partition; -U writes this one's "
                                      "data as " +
                                      file});
  } else if (output.numbered == Numbered::kCaseOnly) {
    names.notes.push_back(
        {index, "the partition name " + facts.name +
                    " differs from an earlier partition's in letter case alone, which a "
                    "case-folding file system does not tell apart; -U writes this one's data as " +
                    file});
  }
  if (vendor) {
    names.notes.push_back(
        {index,
         "a vendor-type partition (Type 1) with data; -U writes it as " + file +
             ", but setting.ini leaves vendor-type partitions out, so packing that file "
             "does not write it back; imgweld -L <image> ini lists a configuration that does"});
    return;
  }
  output.inSettings = true;
  output.settingsFile = file;
}

}  // namespace

std::string CaseFolded(const std::string& name) {
  std::string folded;
  for (size_t at = 0; at < name.size();) {
    if (const auto decoded = DecodeUtf8(name, at)) {
      AppendUtf8(UpperCase(decoded->first), folded);
      at += decoded->second;
    } else {
      // A byte that starts no valid sequence is kept as it is: it is no
      // ASCII letter, and the bytes after it are read afresh.
      folded.push_back(name[at++]);
    }
  }
  return folded;
}

std::string FileNamer::Take(const std::string& name) {
  std::string file = name;
  for (size_t n = 2; keys_.count(CaseFolded(file)) != 0; ++n) file = name + "." + std::to_string(n);
  keys_.insert(CaseFolded(file));
  exact_.insert(name);
  return file;
}

std::string PartitionFileBase(const std::string& name, bool plain, size_t number) {
  return plain ? name + ".img" : "partition" + std::to_string(number) + ".img";
}

RecordFacts FactsOf(const PartitionEntry& entry) {
  RecordFacts facts;
  facts.name = entry.Name();
  facts.type = entry.type;
  facts.holdsData = HoldsPayload(entry);
  facts.plainName = HasPlainRecordName(entry);
  if (entry.type == PART_TYPE_IDBLOCK) {
    const BootFields fields = GetBootFields(entry);
    facts.hasPrograms = fields.firstFileLength != 0 || fields.secondFileLength != 0;
    facts.nano = IsNanoLayout(fields);
  }
  return facts;
}

OutputNames DecideOutputNames(std::span<const RecordFacts> records) {
  OutputNames names;
  names.records.resize(records.size());
  const std::optional<size_t> held = HeldBootBlock(records);
  const std::string nano = held && records[*held].nano ? "1" : "";
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].type == PART_TYPE_IDBLOCK) {
      DecideBootBlock(records[i], i, held == i, nano, names);
    } else {
      DecidePartition(records[i], i, names);
    }
  }
  return names;
}

bool GetsOutput(const PartitionEntry& entry) {
  // The same rule by which -V fails a name no file can take.
  return entry.type == PART_TYPE_IDBLOCK || ExtractsToNamedFile(entry);
}

TableExtraction PlanExtraction(std::span<const TaggedRecord> records) {
  TableExtraction plan;
  std::vector<RecordFacts> facts;
  for (const TaggedRecord& record : records) {
    if (!GetsOutput(record.entry)) continue;
    facts.push_back(FactsOf(record.entry));
    facts.back().number = record.index;
    plan.records.push_back({&record, {}, {}});
  }
  OutputNames names = DecideOutputNames(facts);
  for (size_t i = 0; i < plan.records.size(); ++i) {
    RecordExtraction& extraction = plan.records[i];
    extraction.output = std::move(names.records[i]);
    const TaggedRecord& record = *extraction.record;
    for (size_t k = 0; k < extraction.output.files.size() && k < record.places.size(); ++k) {
      extraction.files.push_back({extraction.output.files[k], record.extents[k], record.places[k]});
    }
  }
  plan.notes = std::move(names.notes);
  plan.namer = std::move(names.namer);
  return plan;
}

void ApplyOutputNames(ConfigDocument& document, uint32_t number, const RecordOutput& output,
                      uint32_t type) {
  if (!output.inSettings) return;
  document.SetValue(PartitionSectionName(number), key::kFile, output.settingsFile);
  if (type == PART_TYPE_IDBLOCK) document.SetValue(key::kSystem, key::kNano, output.nano);
}

}  // namespace imgweld
