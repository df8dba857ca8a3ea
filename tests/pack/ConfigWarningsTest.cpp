/*
 * Checks the warnings the packer gives about a configuration: each case's text is parsed, its pack
 * options resolved, and WarnAboutConfiguration is run against a StringOutput that catches both
 * streams. ExpectWarnings holds every case to the exact diagnostics it expects, to an empty
 * standard output, and to a returned first warning that matches the first line told. Most cases
 * are built by appending keys or sections to the shared system and part strings. A last test packs
 * a configuration with and without warned mistakes and shows that the image and standard output do
 * not change.
 */
#include <gtest/gtest.h>

#include "pack/ConfigWarnings.h"
#include "pack/PackFirmware.h"
#include "pack/PackTestSupport.h"
#include "support/TestSupport.h"

namespace imgweld::test {
namespace {

// One table row: a label for the trace, the whole configuration text, and the exact diagnostics
// expected, with several warnings joined as lines that each end in "\n".
struct WarningCase {
  const char* what;
  std::string config;
  std::string line;  // empty: nothing to tell
};

// The configuration gives exactly the case's lines on the diagnostics stream.
void ExpectWarnings(const WarningCase& c) {
  // All cases run through this one function in a loop, so the trace is what names the failing row.
  SCOPED_TRACE(c.what);
  ConfigDocument document;
  // The options are resolved from the same parsed document, so warnings that depend on the image
  // form (tagged or partition-table, chosen by Gpt_Enable) see the form the packer would pick.
  ParseConfig(document, c.config);
  StringOutput out;
  // first holds the first warning without the "imgweld: " prefix and the newline; an empty
  // optional means nothing was told.
  const std::optional<std::string> first =
      WarnAboutConfiguration(document, ResolvePackOptions(document, ""), "c.ini", out);
  // The whole stream is compared, so an extra or reordered warning fails the row as surely as a
  // missing one.
  EXPECT_EQ(out.Diagnostics(), c.line);
  // Warnings never reach standard output. In the next check, find('\n') + 1 is the length of the
  // first line with its newline; for an empty expectation find gives npos, npos + 1 wraps to 0,
  // and substr(0, 0) is "", which matches no first warning.
  EXPECT_EQ(out.Text(), "");
  // The first warning, which a strict run refuses, is the first line told.
  EXPECT_EQ(first ? "imgweld: " + *first + "\n" : "", c.line.substr(0, c.line.find('\n') + 1));
}

// A minimal [System] section with a valid version; keys appended right after it land in [System],
// while keys appended after part land in [UserPart1], the last section opened.
const std::string system = "[System]\nFwVersion=1.2.3\n";
// One partition at sector 0x40 of 0x10 sectors, so its entry covers 0x40-0x4f, the range the
// overlap warnings quote. Cases append "Flag=1" after its "Flag=0" and expect the later value to
// make it skipped.
const std::string part = "[UserPart1]\nName=a\nType=8\nPartOffset=0x40\nPartSize=0x10\nFlag=0\n";

// Each likely mistake gives exactly its line on the diagnostics stream.
TEST(ConfigWarnings, LikelyMistakesAreToldOnTheDiagnosticsStream) {
  // Worked example for "partition past the last one listed": [UserPart1] ends at 0x40 + 0x10 =
  // 0x50, while [UserPart2], listed last, ends at 0x20 + 0x10 = 0x30. The padded layout
  // (Gpt_Enable=0) warns about this, and the compact one (Gpt_Enable=1) stays silent. Switch
  // values are compared as written, so "Gpt_Enable = 1" keeps its blanks and counts as not set.
  const WarningCase cases[] = {
      {"clean", system + part, ""},
      {"key typo", system + part + "PartOfset=0x40\n",
       "imgweld: c.ini: [UserPart1]: unknown key \"PartOfset\" is ignored; did you mean "
       "\"PartOffset\"?\n"},
      {"unknown key far from any", system + "Colour=blue\n" + part,
       "imgweld: c.ini: [System]: unknown key \"Colour\" is ignored\n"},
      {"section typo", system + part + "[UserPrat2]\nName=b\n",
       "imgweld: c.ini: [UserPrat2]: unknown section is ignored; did you mean [UserPart2]?\n"},
      {"gap in the numbering", system + part + "[UserPart3]\nName=c\n",
       "imgweld: c.ini: [UserPart3]: ignored: partition sections end at [UserPart1]\n"},
      {"number with text after it", system + part + "PartSize=32M\n",
       "imgweld: c.ini: [UserPart1] PartSize=32M: only \"32\" is used, \"M\" after it is "
       "ignored\n"},
      {"no number at all", system + part + "Flag=skip\n",
       "imgweld: c.ini: [UserPart1] Flag=skip: not a number, read as 0\n"},
      {"blanks around a switch", system + "Backup_Partition_Enable = 1\n" + part,
       "imgweld: c.ini: [System] Backup_Partition_Enable= 1: the blanks around \"1\" make it "
       "count as not set\n"},
      {"blanks around a partition-table switch of 0", system + "Gpt_Enable = 0\n" + part,
       "imgweld: c.ini: [System] Gpt_Enable= 0: the blanks around \"0\" make it count as not "
       "set, so the tagged image is packed; \"1\" selects the compact partition-table image and "
       "\"0\" the padded one\n"},
      {"blanks around a partition-table switch of 1", system + "Gpt_Enable = 1\n" + part,
       "imgweld: c.ini: [System] Gpt_Enable= 1: the blanks around \"1\" make it count as not "
       "set, so the tagged image is packed; \"1\" selects the compact partition-table image and "
       "\"0\" the padded one\n"},
      {"blanks around a switch of 0", system + "Nano = 0\n" + part,
       "imgweld: c.ini: [System] Nano= 0: the blanks around \"0\" make it count as not set\n"},
      {"system number with a comment", system + "FILL_BYTE=0xFF # pad\n" + part,
       "imgweld: c.ini: [System] FILL_BYTE=0xFF : not a whole number, the default is used\n"},
      {"version with a letter", "[System]\nFwVersion=v1.2.3\n" + part,
       "imgweld: c.ini: [System] FwVersion=v1.2.3: piece \"v1\" is not a plain decimal number, "
       "read as 0\n"},
      {"version piece too large", "[System]\nFwVersion=1.256.3\n" + part,
       "imgweld: c.ini: [System] FwVersion=1.256.3: piece 256 exceeds 255 and spills into its "
       "neighbour\n"},
      {"type GUID name with no key", "[System]\nGpt_Enable=0\n" + part + "Type_Guid=linux\n",
       "imgweld: c.ini: [UserPart1] Type_Guid=linux: no such key in [PARTITION_TYPE_GUID], the "
       "type GUID is random\n"},
      {"type GUID name in another case",
       "[System]\nGpt_Enable=1\n" + part + "Type_Guid=rootfs\n[PARTITION_TYPE_GUID]\nRootFS=x\n",
       "imgweld: c.ini: [UserPart1] Type_Guid=rootfs: no such key in [PARTITION_TYPE_GUID], the "
       "type GUID is random\n"},
      {"type GUID names in the tagged image are only text", system + part + "Type_Guid=linux\n",
       ""},
      {"growing last partition before a backup GPT",
       "[System]\nGpt_Enable=0\nBackup_Partition_Enable=1\n" + part + "Flag=4\n",
       "imgweld: c.ini: [UserPart1]: the last partition grows, so the backup GPT follows its data "
       "instead of the disk's end, and disk tools reject the image\n"},
      {"growing last partition without a backup GPT",
       "[System]\nGpt_Enable=0\nBackup_Partition_Enable=0\n" + part + "Flag=4\n", ""},
      // The padded disk ends with the last partition listed; one listed
      // before it that ends further lies outside the usable sectors.
      {"partition past the last one listed",
       "[System]\nGpt_Enable=0\n" + part +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x20\nPartSize=0x10\nFlag=0\n",
       "imgweld: c.ini: [UserPart1]: ends at sector 0x50, past the end of the last partition "
       "listed (0x30), where the disk's usable sectors end, so GPT tools find it outside the "
       "disk\n"},
      {"partition before a growing last one",
       "[System]\nGpt_Enable=0\n" + part +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x50\nPartSize=0x10\nFlag=4\n",
       ""},
      {"partition past the last one in the compact layout",
       "[System]\nGpt_Enable=1\n" + part +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x20\nPartSize=0x10\nFlag=0\n",
       ""},
      // A skipped partition writes nothing, so packing takes it, but its
      // entry still claims its sectors.
      {"skipped partition whose entry meets another",
       "[System]\nGpt_Enable=0\n" + part + "Flag=1\n" +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x48\nPartSize=0x10\nFlag=0\n",
       "imgweld: c.ini: [UserPart2]: its table entry, sectors 0x48-0x57, overlaps that of "
       "[UserPart1], sectors 0x40-0x4f, so GPT tools find the partition table damaged\n"},
      {"boot block raised onto a skipped entry",
       "[System]\nGpt_Enable=0\n" + part + "Flag=1\n" +
           "[UserPart2]\nName=IDBlock\nType=2\nPartOffset=0\nPartSize=0x800\nFlag=0\n",
       "imgweld: c.ini: [UserPart2]: its table entry, sectors 0x40-0x83f, overlaps that of "
       "[UserPart1], sectors 0x40-0x4f, so GPT tools find the partition table damaged\n"},
      // The growing last entry reaches the last usable sector, past the
      // data it writes.
      {"partition after the data of a growing last one",
       "[System]\nGpt_Enable=0\n" + part +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x20\nPartSize=0\nFlag=4\n",
       "imgweld: c.ini: [UserPart2]: its table entry, sectors 0x20-0xffffffffffffffdd, overlaps "
       "that of [UserPart1], sectors 0x40-0x4f, so GPT tools find the partition table damaged\n"},
      {"entry meeting several",
       "[System]\nGpt_Enable=0\n" + part + "Flag=1\n" +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x40\nPartSize=0x8\nFlag=1\n" +
           "[UserPart3]\nName=c\nType=8\nPartOffset=0x40\nPartSize=0x10\nFlag=0\n",
       "imgweld: c.ini: [UserPart2]: its table entry, sectors 0x40-0x47, overlaps that of "
       "[UserPart1], sectors 0x40-0x4f, so GPT tools find the partition table damaged\n"
       "imgweld: c.ini: [UserPart3]: its table entry, sectors 0x40-0x4f, overlaps that of "
       "[UserPart1], sectors 0x40-0x4f (and 1 more), so GPT tools find the partition table "
       "damaged\n"},
      {"skipped entries that meet in the compact layout",
       "[System]\nGpt_Enable=1\n" + part + "Flag=1\n" +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x48\nPartSize=0x10\nFlag=0\n",
       ""},
      {"skipped entry next to another",
       "[System]\nGpt_Enable=0\n" + part + "Flag=1\n" +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x50\nPartSize=0x10\nFlag=0\n",
       ""},
      {"partitions in sector order",
       "[System]\nGpt_Enable=0\n" + part +
           "[UserPart2]\nName=b\nType=8\nPartOffset=0x50\nPartSize=0x10\nFlag=0\n",
       ""},
      {"last version piece too large", "[System]\nFwVersion=1.2.65536\n" + part,
       "imgweld: c.ini: [System] FwVersion=1.2.65536: piece 65536 exceeds 65535 and spills into "
       "its neighbour\n"},
      {"last version piece at its limit", "[System]\nFwVersion=1.2.65535\n" + part, ""},
      {"attributes in a tagged image", system + part + "Attributes=0x4\n",
       "imgweld: c.ini: [UserPart1] Attributes=0x4: the tagged image has no attributes field, so "
       "the key is ignored\n"},
      {"attributes in a partition-table image",
       "[System]\nGpt_Enable=0\n" + part + "Attributes=0x4\n", ""},
      {"GUID seed in a tagged image", system + "Guid_Seed=board-a\n" + part,
       "imgweld: c.ini: [System] Guid_Seed=board-a: the tagged image has no GUIDs, so the key "
       "is ignored\n"},
      {"GUID seed in a partition-table image", "[System]\nGpt_Enable=1\nGuid_Seed=board-a\n" + part,
       ""},
      {"empty GUID seed in a tagged image", system + "Guid_Seed=\n" + part, ""},
      {"fill byte cut to its low byte", system + "FILL_BYTE=0x1FF\n" + part,
       "imgweld: c.ini: [System] FILL_BYTE=0x1FF: only the low 8 bits count, so it is read as "
       "0xff\n"},
      {"scrambling number whose low byte is 0", system + "Loader_Encrypt=256\n" + part,
       "imgweld: c.ini: [System] Loader_Encrypt=256: only the low 8 bits count, so it is read as "
       "0x00\n"},
      {"system number beyond 32 bits", system + "IDB_Boot_Encrypt=0x100000001\n" + part,
       "imgweld: c.ini: [System] IDB_Boot_Encrypt=0x100000001: only the low 8 bits count, so it "
       "is read as 0x01\n"},
      {"byte values at both ends", system + "FILL_BYTE=255\nLoader_Encrypt=-128\n" + part, ""},
      {"fill byte of -1 is all ones", system + "FILL_BYTE=-1\n" + part, ""},
      {"negative partition number beyond 32 bits", system + part + "PartSize=-4294967297\n",
       "imgweld: c.ini: [UserPart1] PartSize=-4294967297: wider than 32 bits, cut to "
       "0xffffffff\n"},
      {"negative partition number within 32 bits", system + part + "PartSize=-0xFFFFFFFF\n", ""},
      {"name longer than its field", system + part + "Name=" + std::string(32, 'n') + "\n",
       "imgweld: c.ini: [UserPart1] Name=" + std::string(32, 'n') +
           ": longer than 31 characters, cut to \"" + std::string(31, 'n') + "\"\n"},
      {"name that fills its field", system + part + "Name=" + std::string(31, 'n') + "\n", ""},
      {"chip and model longer than their fields",
       system + "Chip=ZB10X\nModel=" + std::string(33, 'm') + "\n" + part,
       "imgweld: c.ini: [System] Chip=ZB10X: longer than 4 characters, cut to \"ZB10\"\n"
       "imgweld: c.ini: [System] Model=" +
           std::string(33, 'm') + ": longer than 32 characters, cut to \"" + std::string(32, 'm') +
           "\"\n"},
  };
  // Each row uses EXPECT checks rather than ASSERT, so one failing row does not stop the rows
  // after it.
  for (const WarningCase& c : cases) ExpectWarnings(c);
}

// Sections and keys that the packer never reads, because it looks them up
// otherwise than they are written or the image form has no place for them.
TEST(ConfigWarnings, WhatThePackerDoesNotReadIsTold) {
  // Selects the padded partition-table image, in which the identity keys of [System] have no field
  // and are warned about.
  const std::string gpt = "[System]\nGpt_Enable=0\n";
  // The shared tail of the message for a switch value that is neither exactly "1" nor "0"; each
  // case puts "not " in front. "2", "yes" and "01" all get it, while an empty value gets no
  // warning.
  const std::string notGpt =
      "\"1\" or \"0\", so the tagged image is packed; \"1\" selects the compact partition-table "
      "image and \"0\" the padded one\n";
  // In the identity case the warnings come out as chip, Date, FwVersion, Model, which is not the
  // order the keys are written in the file (FwVersion, chip, Model, Date), so the expected text
  // depends on the order the warner reports them.
  const WarningCase cases[] = {
      {"partition number with a leading zero", system + part + "[UserPart02]\nName=b\n",
       "imgweld: c.ini: [UserPart02]: ignored: partition 2 is looked up as [UserPart2], without "
       "leading zeros\n"},
      // The packer reads [UserPart1]; its zero-padded twin is a section of its own.
      {"first partition written twice", system + part + "[UserPart01]\nName=b\n",
       "imgweld: c.ini: [UserPart01]: ignored: partition 1 is looked up as [UserPart1], without "
       "leading zeros\n"},
      {"partition numbered 0", system + "[UserPart0]\nName=z\n" + part,
       "imgweld: c.ini: [UserPart0]: ignored: partition sections are numbered from "
       "[UserPart1]\n"},
      {"partition numbered 00", system + part + "[userpart00]\nName=z\n",
       "imgweld: c.ini: [userpart00]: ignored: partition sections are numbered from "
       "[UserPart1]\n"},
      {"partition name in other letter case", system + part + "[USERPART2]\nName=b\n", ""},
      {"partition-table switch of yes", system + "Gpt_Enable=yes\n" + part,
       "imgweld: c.ini: [System] Gpt_Enable=yes: not " + notGpt},
      {"partition-table switch of 2", system + "Gpt_Enable=2\n" + part,
       "imgweld: c.ini: [System] Gpt_Enable=2: not " + notGpt},
      {"partition-table switch of 01", system + "Gpt_Enable=01\n" + part,
       "imgweld: c.ini: [System] Gpt_Enable=01: not " + notGpt},
      {"empty partition-table switch", system + "Gpt_Enable=\n" + part, ""},
      {"disk GUID in a tagged image",
       system + "Disk_Guid=12345678-1234-1234-1234-123456789ABC\n" + part,
       "imgweld: c.ini: [System] Disk_Guid=12345678-1234-1234-1234-123456789ABC: the tagged "
       "image has no disk GUID, so the key is ignored\n"},
      {"unique GUID in a tagged image",
       system + part + "Unique_Guid=12345678-1234-1234-1234-123456789ABC\n",
       "imgweld: c.ini: [UserPart1] Unique_Guid=12345678-1234-1234-1234-123456789ABC: the "
       "tagged image has no unique GUID, so the key is ignored\n"},
      {"identity in a partition-table image",
       gpt + "FwVersion=1.2.3\nchip=ZB10\nModel=board\nDate=2026-12-10 15:39:29\n" + part,
       "imgweld: c.ini: [System] chip=ZB10: the partition-table image has no chip field, so the "
       "key is ignored\n"
       "imgweld: c.ini: [System] Date=2026-12-10 15:39:29: the partition-table image has no date "
       "field, so the key is ignored\n"
       "imgweld: c.ini: [System] FwVersion=1.2.3: the partition-table image has no version "
       "field, so the key is ignored\n"
       "imgweld: c.ini: [System] Model=board: the partition-table image has no model field, so "
       "the key is ignored\n"},
      {"empty identity in a partition-table image", gpt + "FwVersion=\nChip=\n" + part, ""},
      {"partition-table keys in a partition-table image",
       gpt + "Disk_Guid=12345678-1234-1234-1234-123456789ABC\n" + part +
           "Unique_Guid=12345678-1234-1234-1234-123456789ABD\n",
       ""},
  };
  // Same runner as the first table; the only difference is the kind of mistake each row covers.
  for (const WarningCase& c : cases) ExpectWarnings(c);
}

// A suggestion is made only for a near miss: a different letter case ("partofset") or two swapped
// letters ("PartSzie"). A distant word gets "", and so does an exact known name, since it is no
// typo.
TEST(ConfigWarnings, NearestNameIsATypoNotAGuess) {
  const std::vector<std::string> known = {"PartOffset", "PartSize", "Name"};
  EXPECT_EQ(NearestName("partofset", known), "PartOffset");
  EXPECT_EQ(NearestName("PartSzie", known), "PartSize");
  EXPECT_EQ(NearestName("Colour", known), "");
  EXPECT_EQ(NearestName("Name", known), "");  // a known name is no typo
}

// The run goes on unchanged: standard output and the image are those of
// the same configuration without the mistake.
TEST(ConfigWarnings, PackingIsUnchangedByWhatIsTold) {
  // Both runs read the same two payload files; the different seeds make the boot files differ from
  // each other.
  TempDir dir;
  WriteBytes(dir / "ddr.bin", RandomBytes(3000, 1));
  WriteBytes(dir / "loader.bin", RandomBytes(3000, 2));
  // One IDBlock partition, type 2, at sector 0x40 with 0x800 sectors, carrying both files in the
  // comma-separated list.
  const std::string base =
      "[System]\nFwVersion=1.2.3\n" +
      PartSection(1, "IDBlock", "2", "0x40", "0x800", "0", "ddr.bin,loader.bin");
  StringOutput plain, warned;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  WriteText(dir / "a.ini", base);
  // The second configuration adds a misspelled key inside [UserPart1] and a [UserPart3] after a
  // gap in the numbering; both are warned about and then ignored.
  WriteText(dir / "b.ini", base + "PartOfset=7\n[UserPart3]\nName=x\n");
  // The same fixed pack time is given to both runs, so the images can be compared byte for byte.
  ASSERT_TRUE(PackFirmware(dir / "a.ini", dir / "a", plain, FixedPackTime()));
  ASSERT_TRUE(PackFirmware(dir / "b.ini", dir / "b", warned, FixedPackTime()));
  // Warnings add nothing to standard output: the warned run's text equals the plain run's.
  EXPECT_EQ(warned.Text(), plain.Text());
  // The plain configuration triggers no warnings, so any diagnostics in the warned run come from
  // the added lines.
  EXPECT_EQ(plain.Diagnostics(), "");
  // The typo reaches the diagnostics stream, which shows the warner did run during packing.
  EXPECT_NE(warned.Diagnostics().find("PartOfset"), std::string::npos);
  // The image is byte-identical, so the ignored key and section had no effect on the packed
  // result.
  EXPECT_EQ(ReadBytes(dir / "b/Firmware.img"), ReadBytes(dir / "a/Firmware.img"));
}

}  // namespace
}  // namespace imgweld::test
