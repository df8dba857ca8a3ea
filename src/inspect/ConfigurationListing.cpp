/*
 * Renders a ConfigListing, the plan -P would make from a configuration, as a text report
 * (ConfigText) and as a JSON object (ConfigJson), which present the same facts in the same order.
 * The text report has a block of image-wide rows, then a partition table, then a gap list, and
 * then the warnings and refusal of -P, each part only when it has something to show. Sector ranges
 * are kept half-open as [first, end) and shown inclusive, so both renderers print end - 1 as the
 * last sector. Both expect `headroom` to hold one entry per partition, as Finish in
 * ConfigListing.cpp builds it.
 */
#include "inspect/ConfigurationListing.h"

#include "config/ConfigKeys.h"
#include "image/ImageReader.h"
#include "inspect/ListingSupport.h"

namespace imgweld {
namespace {

// The human wording of the image form; a value outside the three cases falls past the switch and
// yields an empty string.
const char* FormText(ImageForm form) {
  switch (form) {
    case ImageForm::kTagged:
      return "tagged firmware image";
    case ImageForm::kGptPadded:
      return "padded partition-table image";
    case ImageForm::kGptCompact:
      return "compact partition-table image";
  }
  return "";
}

// The machine word for the JSON "form" field, in step with FormText.
const char* FormWord(ImageForm form) {
  switch (form) {
    case ImageForm::kTagged:
      return "tagged";
    case ImageForm::kGptPadded:
      return "gpt-padded";
    case ImageForm::kGptCompact:
      return "gpt-compact";
  }
  return "";
}

// For example, standard layout, programs scrambled and given scrambled, control sectors plain and
// gap on give "standard layout, programs scrambled (given scrambled), control sectors plain, gap
// mode on".
std::string BootSettingsText(const PackOptions& o) {
  return Format("%s layout, programs %s%s, control sectors %s, gap mode %s",
                o.nano ? "Nano" : "standard", o.scramblePrograms ? "scrambled" : "plain",
                o.programsGivenScrambled ? " (given scrambled)" : "",
                o.scrambleSectors ? "scrambled" : "plain", o.blankGap ? "on" : "off");
}

// "-" when no range was computed for partition `i`, "none" when it writes nothing; a range [0x40,
// 0x80) prints its last sector as 0x80 - 1.
std::string OccupiedText(const ConfigListing& listing, size_t i) {
  if (i >= listing.occupied.size()) return "-";
  const std::optional<SectorRange>& range = listing.occupied[i];
  if (!range) return "none";
  return Format("%s-%s", Hex(range->first).c_str(), Hex(range->end - 1).c_str());
}

}  // namespace

std::string ConfigText(const ConfigListing& listing, const std::string& name) {
  const PackOptions& o = listing.options;
  TextColumns about = Block();
  about.Row({"file", name});
  about.Row({"kind", "configuration"});
  about.Row({"image form", FormText(o.form)});
  // Present only for a tagged image whose identity was not refused, so a partition-table image has
  // no version, chip or model rows.
  if (listing.identity) {
    about.Row({"version", VersionText(listing.identity->version)});
    about.Row({"chip", Printable(FieldText(listing.identity->chip))});
    about.Row({"model", Printable(FieldText(listing.identity->model))});
  }
  about.Row({"fill byte", Format("0x%02x", o.fillByte)});
  about.Row({"backup", o.backup ? "on" : "off"});
  about.Row({"boot block", BootSettingsText(o)});
  about.Row({"image length",
             listing.imageLength ? Format("%llu bytes", Ull(*listing.imageLength)) : "-"});
  std::string text = about.Text();
  // A configuration that failed before any partition was read shows no partition table at all.
  if (!listing.partitions.empty()) {
    TextColumns parts;
    std::vector<std::string> heading = {"#",           "name",  "type", "sectors",
                                        "data length", "flags", "file"};
    AppendCells(heading, HeadroomHeadings());
    parts.Row(heading);
    for (size_t i = 0; i < listing.partitions.size(); ++i) {
      const PartitionEntry& e = listing.partitions[i];
      std::vector<std::string> row = {std::to_string(i + 1),
                                      Printable(e.Name()),
                                      Hex(e.type),
                                      OccupiedText(listing, i),
                                      std::to_string(e.dataLength),
                                      FlagsText(e.flag),
                                      e.sourceFile.empty() ? "-" : Printable(e.sourceFile)};
      // at() throws if headroom has fewer entries than partitions.
      AppendCells(row, HeadroomCells(listing.headroom.at(i)));
      parts.Row(row);
    }
    text.append("\n").append(parts.Text());
  }
  // Always empty for the compact form, since Finish computes no gaps there.
  if (!listing.gaps.empty()) {
    TextColumns gaps;
    for (const SectorRange& gap : listing.gaps) {
      // The count is end - first, so a gap [0x40, 0x50) reads "16 sectors of fill bytes".
      gaps.Row({"gap", Format("sectors %s-%s", Hex(gap.first).c_str(), Hex(gap.end - 1).c_str()),
                Format("%llu sectors of fill bytes", Ull(gap.end - gap.first))});
    }
    text.append("\n").append(gaps.Text());
  }
  if (!listing.warnings.empty()) text += "\nwarnings of -P:\n" + listing.warnings;
  // RefusalText adds the plan failure's line after what -P reported.
  if (listing.refused) text += "\nrefused by -P:\n" + listing.RefusalText();
  return text;
}

Json ConfigJson(const ConfigListing& listing, const std::string& name) {
  const PackOptions& o = listing.options;
  Json partitions = Json::Array();
  for (size_t i = 0; i < listing.partitions.size(); ++i) {
    const PartitionEntry& e = listing.partitions[i];
    // Stays a null JSON value when the partition writes nothing or has no computed range.
    Json sectors;
    if (i < listing.occupied.size() && listing.occupied[i]) {
      sectors = Json::Object()
                    .Add("first", listing.occupied[i]->first)
                    .Add("last", listing.occupied[i]->end - 1);
    }
    // An empty Type_Guid text becomes null rather than "".
    const std::string guid = TypeGuidText(e);
    Json partition = Json::Object()
                         .Add("section", PartitionSectionName(i + 1))
                         .Add("name", e.Name())
                         .Add("type", e.type)
                         .Add("offset", e.offset)
                         .Add("size", e.size)
                         .Add("flag", e.flag)
                         .Add("flags", FlagsJson(e.flag))
                         .Add("data_length", e.dataLength)
                         .Add("file", e.sourceFile.empty() ? Json() : Json(e.sourceFile))
                         .Add("type_guid", guid.empty() ? Json() : Json(guid))
                         .Add("sectors", std::move(sectors));
    AddHeadroomJson(partition, listing.headroom.at(i));
    partitions.Push(std::move(partition));
  }
  Json gaps = Json::Array();
  for (const SectorRange& gap : listing.gaps) {
    gaps.Push(Json::Object().Add("first", gap.first).Add("last", gap.end - 1));
  }
  Json json = Json::Object();
  json.Add("file", name).Add("kind", "configuration").Add("form", FormWord(o.form));
  if (listing.identity) {
    json.Add("version", VersionText(listing.identity->version))
        .Add("chip", FieldText(listing.identity->chip))
        .Add("model", FieldText(listing.identity->model));
  } else {
    // The keys are written as null so every object carries the same fields whatever the form.
    json.Add("version", Json()).Add("chip", Json()).Add("model", Json());
  }
  // "ok" is the inverse of `refused`; a listing that packs may still carry warnings.
  return json.Add("fill_byte", o.fillByte)
      .Add("backup", o.backup)
      .Add("nano", o.nano)
      .Add("blank_gap", o.blankGap)
      .Add("scramble_programs", o.scramblePrograms)
      .Add("programs_given_scrambled", o.programsGivenScrambled)
      .Add("scramble_sectors", o.scrambleSectors)
      .Add("partitions", std::move(partitions))
      .Add("gaps", std::move(gaps))
      .Add("image_length", listing.imageLength ? Json(*listing.imageLength) : Json())
      .Add("warnings", JsonLines(listing.warnings))
      .Add("refusal", JsonLines(listing.RefusalText()))
      .Add("ok", !listing.refused);
}

}  // namespace imgweld
