/*
 * Builds the text and JSON listings of a partition-table image from facts already read, along with
 * the headroom of each entry that both forms show. GptHeadroom first fills one headroom per entry
 * from the header's recorded lengths. On the packer's own layout it then overwrites the entries
 * that the read-back layout names. The listing functions index that vector in step with
 * facts.entries, so it must come from the same facts. Small helpers that tell the packer's layout
 * mark apart from another tool's disk decide the backup state and the disk size for both forms.
 */
#include "inspect/GptListing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/gpt/GptLayout.h"
#include "inspect/InspectSupport.h"
#include "inspect/ListingSupport.h"

namespace imgweld {
namespace {

// kNeither breaks out of the switch, so it reaches the final return of "none"; a value outside the
// enum lands there as well.
const char* TableWord(GptTableInUse table) {
  switch (table) {
    case GptTableInUse::kPrimary:
      return "primary";
    case GptTableInUse::kBackup:
      return "backup";
    case GptTableInUse::kNeither:
      break;
  }
  return "none";
}

// An entry's area from its sectors, its data the length the header records.
Headroom RecordedHeadroom(const GptEntryFacts& e) {
  Headroom headroom;
  // The guard keeps (last - first + 1) * kSectorSize from overflowing. For example, first 0x800
  // and last 0x8FF give 0x100 sectors of area. A reversed range, or one too wide to multiply,
  // leaves the area at its default.
  if (e.entry.lastLba >= e.entry.firstLba &&
      e.entry.lastLba - e.entry.firstLba < UINT64_MAX / kSectorSize) {
    headroom.area = (e.entry.lastLba - e.entry.firstLba + 1) * kSectorSize;
  }
  // The recorded length is taken as it stands, even when it is larger than the area computed
  // above.
  headroom.used = e.recordedLength;
  return headroom;
}

// The backup GPT of a disk without the packer's layout mark, as the check
// of it found it; such a header's private fields hold no backup flag.
const char* ForeignBackupWord(const GptImageFacts& facts) {
  // Order decides which word wins when several problems are recorded: missing before damaged, and
  // damaged before differs. A disk with none of these problems reads as sound.
  if (HasProblem(facts.checks, GptRule::kBackupMissing)) return "none";
  if (HasProblem(facts.checks, GptRule::kBackupUnsound)) return "damaged";
  if (HasProblem(facts.checks, GptRule::kBackupHeaderDiffers) ||
      HasProblem(facts.checks, GptRule::kBackupArrayDiffers)) {
    return "differs";
  }
  return "sound";
}

// Whether a disk of another tool names no sector a backup header can lie
// in (0 or 1, as disks made without a backup GPT do): its size is unknown.
bool NamesNoBackupSector(const GptImageFacts& facts) {
  // The packer's own disks never fall into this case, whatever their backupLba holds.
  return !facts.PackerLayout() && facts.header.backupLba <= kGptHeaderLba;
}

// The disk's sector count the header gives: none when it leaves the disk
// open or its size is unknown.
std::optional<uint64_t> NamedDiskEnd(const GptImageFacts& facts) {
  // An unknown size gives nothing here; otherwise DiskEnd decides, and it may itself be empty for
  // an open disk.
  if (NamesNoBackupSector(facts)) return std::nullopt;
  return facts.DiskEnd();
}

// Whether the image has a backup GPT: the packer's flag where its layout
// mark is, else whether one was found.
bool HasBackup(const GptImageFacts& facts) {
  // The packer's disks answer from the header's flag, not from what the checks found. For other
  // disks, a damaged or differing backup still counts as present.
  if (facts.PackerLayout()) return facts.header.backupEnabled != 0;
  return std::string_view(ForeignBackupWord(facts)) != "none";
}

}  // namespace

std::string CompactFormText() {
  return "no backup GPT and the disk size left open: an image for a flashing tool to place, "
         "not a whole disk (disk tools find it damaged)";
}

std::vector<Headroom> GptHeadroom(ImageSource& source, const GptImageFacts& facts) {
  std::vector<Headroom> headroom;
  // Every entry gets its recorded headroom first, so the vector matches facts.entries one for one
  // even when the layout cannot be used.
  for (const GptEntryFacts& e : facts.entries) headroom.push_back(RecordedHeadroom(e));
  GptLayout layout;
  std::string why;
  // Another tool's disk, or a layout that fails to read, keeps the recorded values; the reason in
  // `why` is dropped.
  if (!facts.PackerLayout() || !ReadGptLayout(source, facts, layout, why)) return headroom;
  for (const GptLayoutPartition& p : layout.partitions) {
    const auto entry = std::find_if(facts.entries.begin(), facts.entries.end(),
                                    [&p](const GptEntryFacts& e) { return e.index == p.entry; });
    // A layout partition that names no entry in the table is skipped rather than failing the
    // listing.
    if (entry == facts.entries.end()) continue;
    // The slot is the position of the entry whose index matches, not p.entry itself, since entry
    // indexes need not run from zero without gaps. The last argument depends on whether the layout
    // is compact.
    headroom[static_cast<size_t>(entry - facts.entries.begin())] =
        HeadroomOf(ContentOf(p), p.flag, p.size, p.payloadLength, layout.compact ? 1 : 2);
  }
  return headroom;
}

std::string GptText(const GptImageFacts& facts, const std::string& name,
                    const std::vector<Headroom>& headroom) {
  // The header described is the table in use, which may be the backup; the CRC rows below still
  // show the primary's.
  const GptHeader& h = facts.header;
  TextColumns about = Block();
  about.Row({"file", name});
  about.Row({"kind", "partition-table image"});
  about.Row({"length", Format("%llu bytes", Ull(facts.fileLength))});
  // An unknown marker is shown in hex, so a marker of 0x1234 prints as "unknown (0x1234)".
  about.Row({"layout", h.layoutMarker == kGptCompactMarker ? "compact"
                       : h.layoutMarker == kGptPaddedMarker
                           ? "padded"
                           : Format("unknown (0x%04x)", h.layoutMarker)});
  if (facts.Compact()) about.Row({"form", "compact, " + CompactFormText()});
  about.Row({"disk guid", GuidText(h.diskGuid)});
  about.Row({"first usable", Hex(h.firstUsableLba)});
  about.Row({"last usable", Hex(h.lastUsableLba)});
  const std::optional<uint64_t> diskEnd = NamedDiskEnd(facts);
  // There are three cases: a named disk end prints in hex, a disk that names no backup sector is
  // "unknown", and any other disk is "open".
  about.Row({"disk sectors", diskEnd                      ? Hex(*diskEnd)
                             : NamesNoBackupSector(facts) ? "unknown"
                                                          : "open"});
  about.Row({"backup",
             facts.PackerLayout() ? (HasBackup(facts) ? "on" : "off") : ForeignBackupWord(facts)});
  // The checksums are the primary's, whichever table is read.
  const GptHeader& p = facts.primary;
  about.Row({"header crc", Format("0x%08x %s", p.headerCrc,
                                  OkWord(facts.computedHeaderCrc == p.headerCrc).c_str())});
  about.Row({"array crc", Format("0x%08x %s", p.arrayCrc,
                                 OkWord(facts.computedArrayCrc == p.arrayCrc).c_str())});
  // This row appears only when the primary was not the table read, and it carries the primary's
  // fault either way.
  if (facts.table != GptTableInUse::kPrimary) {
    about.Row({"table read", facts.table == GptTableInUse::kBackup
                                 ? "backup, the primary " + facts.primaryFault
                                 : "none is sound, the primary " + facts.primaryFault});
  }
  // backupPosition is dereferenced only when facts.backup is set, so the two must be filled
  // together.
  about.Row({"backup header",
             facts.backup ? Format("at byte %s", Hex(*facts.backupPosition).c_str()) : "none"});
  // The attributes get a column only on a disk where some entry has them.
  const bool attributes =
      std::any_of(facts.entries.begin(), facts.entries.end(),
                  [](const GptEntryFacts& e) { return e.entry.attributes != 0; });
  TextColumns entries;
  std::vector<std::string> heading = {"#",     "name", "type guid", "unique guid",
                                      "first", "last", "length"};
  // The heading and every row add the attributes cell under the same test, which keeps the columns
  // aligned.
  if (attributes) heading.emplace_back("attributes");
  AppendCells(heading, HeadroomHeadings());
  entries.Row(heading);
  for (size_t at = 0; at < facts.entries.size(); ++at) {
    const GptEntryFacts& e = facts.entries[at];
    std::vector<std::string> row = {std::to_string(e.index),
                                    Printable(e.name),
                                    GuidText(e.entry.typeGuid),
                                    GuidText(e.entry.uniqueGuid),
                                    Hex(e.entry.firstLba),
                                    Hex(e.entry.lastLba),
                                    e.recordedLength ? std::to_string(*e.recordedLength) : "-"};
    if (attributes) row.push_back(AttributesText(e.entry.attributes));
    // at() throws if headroom holds fewer items than there are entries, so it must come from the
    // same facts.
    AppendCells(row, HeadroomCells(headroom.at(at)));
    entries.Row(row);
  }
  // Both blocks and the check lines are joined with blank lines between them, and the verdict ends
  // the listing.
  return about.Text() + "\n" + entries.Text() + "\n" + CheckLines(facts.checks);
}

Json GptJson(const GptImageFacts& facts, const std::string& name,
             const std::vector<Headroom>& headroom) {
  const GptHeader& h = facts.header;
  Json entries = Json::Array();
  for (size_t at = 0; at < facts.entries.size(); ++at) {
    const GptEntryFacts& e = facts.entries[at];
    // Every key is present on every entry; a length the header does not record becomes a JSON
    // null.
    Json entry = Json::Object()
                     .Add("index", e.index)
                     .Add("name", e.name)
                     .Add("type_guid", GuidText(e.entry.typeGuid))
                     .Add("unique_guid", GuidText(e.entry.uniqueGuid))
                     .Add("first_lba", e.entry.firstLba)
                     .Add("last_lba", e.entry.lastLba)
                     .Add("attributes", AttributesText(e.entry.attributes))
                     .Add("data_length", e.recordedLength ? Json(*e.recordedLength) : Json());
    AddHeadroomJson(entry, headroom.at(at));
    entries.Push(std::move(entry));
  }
  // Unlike the text form, an unknown marker is given here without its value.
  const char* layout = h.layoutMarker == kGptCompactMarker  ? "compact"
                       : h.layoutMarker == kGptPaddedMarker ? "padded"
                                                            : "unknown";
  Json json =
      Json::Object()
          .Add("file", name)
          .Add("kind", "gpt")
          .Add("length", facts.fileLength)
          .Add("layout", layout)
          .Add("disk_guid", GuidText(h.diskGuid))
          .Add("first_usable_lba", h.firstUsableLba)
          .Add("last_usable_lba", h.lastUsableLba)
          .Add("backup_lba", h.backupLba)
          .Add("disk_sectors", NamedDiskEnd(facts) ? Json(*NamedDiskEnd(facts)) : Json())
          .Add("backup_enabled", HasBackup(facts))
          .Add("header_crc", Json::Object()
                                 .Add("stored", facts.primary.headerCrc)
                                 .Add("ok", facts.computedHeaderCrc == facts.primary.headerCrc))
          .Add("array_crc", Json::Object()
                                .Add("stored", facts.primary.arrayCrc)
                                .Add("ok", facts.computedArrayCrc == facts.primary.arrayCrc))
          .Add("table", TableWord(facts.table))
          .Add("partitions", std::move(entries))
          .Add("backup_header_position", facts.backup ? Json(*facts.backupPosition) : Json());
  // The state of the backup GPT as found, on every disk: one the packer's
  // flag leaves out is none.
  json.Add("backup_gpt", facts.PackerLayout() && facts.header.backupEnabled == 0
                             ? "none"
                             : ForeignBackupWord(facts));
  // "ok" is false as soon as any check fails, matching the value ListGpt returns.
  json.Add("checks", ChecksJson(facts.checks)).Add("ok", AllChecksHold(facts.checks));
  return json;
}

}  // namespace imgweld
