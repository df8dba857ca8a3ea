// The names unpacking gives its files, decided from the whole table: no
// record's payload is written over another's, the boot files come from the
// boot block the image holds, vendor-type data comes out too, and every
// departure from one file per name is noted.
#include "unpack/OutputNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/ConfigDocument.h"
#include "image/FirmwareImage.h"

namespace imgweld::test {
namespace {

// A partition record; a name no file can take is shown by its place in the
// case's list, counted from 1.
RecordFacts Part(const std::string& name, uint32_t type = 8, bool data = true) {
  return {name, type, data, false, false, IsPlainFileName(name), 0};
}
RecordFacts Boot(bool programs, bool nano = false) {
  return {"IDBlock", PART_TYPE_IDBLOCK, programs, programs, nano};
}

// One byte, then text: a hex escape would swallow the letters after it.
std::string Raw(unsigned char byte, const char* rest) {
  return std::string(1, static_cast<char>(byte)) + rest;
}

struct Expected {
  std::vector<std::string> files;
  bool inSettings;
  std::string settingsFile;
};

TEST(OutputNames, EveryPayloadGetsAFileOfItsOwn) {
  const struct {
    const char* what;
    std::vector<RecordFacts> records;
    std::vector<Expected> outputs;
    std::vector<size_t> notedRecords;
    std::string nano;  // of every boot block record
  } cases[] = {
      {"plain table",
       {Boot(true), Part("system")},
       {{{"flashdata.bin", "flashboot.bin"}, true, "flashdata.bin,flashboot.bin"},
        {{"system.img"}, true, "system.img"}},
       {},
       ""},
      {"three partitions of one name",
       {Part("data"), Part("other"), Part("data"), Part("data")},
       {{{"data.img"}, true, "data.img"},
        {{"other.img"}, true, "other.img"},
        {{"data.img.2"}, true, "data.img.2"},
        {{"data.img.3"}, true, "data.img.3"}},
       {2, 3},
       ""},
      {"names that differ in letter case alone count as one name",
       {Part("Boot"), Part("boot"), Part("BOOT"), Part("\xC3\xA9"), Part("\xC3\x89")},
       {{{"Boot.img"}, true, "Boot.img"},
        {{"boot.img.2"}, true, "boot.img.2"},
        {{"BOOT.img.3"}, true, "BOOT.img.3"},
        {{"\xC3\xA9.img"}, true, "\xC3\xA9.img"},
        {{"\xC3\x89.img.2"}, true, "\xC3\x89.img.2"}},
       {1, 2, 4},
       ""},
      // Folded by the simple upper-case mapping, as exFAT folds: final and
      // medial sigma, long s and S, Cyrillic, a name unchanged in case, and
      // Deseret, beyond the 16-bit plane.
      {"case beyond ASCII",
       {Part("\xCE\xA3x"), Part("\xCF\x83x"), Part("\xCF\x82x"), Part("\xC5\xBF"), Part("s"),
        Part("\xD0\xB4"), Part("\xD0\x94"), Part("\xE2\x82\xAC"), Part("\xF0\x90\x90\xA8"),
        Part("\xF0\x90\x90\x80")},
       {{{"\xCE\xA3x.img"}, true, "\xCE\xA3x.img"},
        {{"\xCF\x83x.img.2"}, true, "\xCF\x83x.img.2"},
        {{"\xCF\x82x.img.3"}, true, "\xCF\x82x.img.3"},
        {{"\xC5\xBF.img"}, true, "\xC5\xBF.img"},
        {{"s.img.2"}, true, "s.img.2"},
        {{"\xD0\xB4.img"}, true, "\xD0\xB4.img"},
        {{"\xD0\x94.img.2"}, true, "\xD0\x94.img.2"},
        {{"\xE2\x82\xAC.img"}, true, "\xE2\x82\xAC.img"},
        {{"\xF0\x90\x90\xA8.img"}, true, "\xF0\x90\x90\xA8.img"},
        {{"\xF0\x90\x90\x80.img.2"}, true, "\xF0\x90\x90\x80.img.2"}},
       {1, 2, 4, 6, 9},
       ""},
      // A byte that is no part of UTF-8 stays as it is, the letters after it
      // fold: Latin-1 e-acute and E-acute stay two names; a stray byte, a
      // cut sequence and an overlong form are kept, their letters folded.
      {"names that are no UTF-8",
       {Part(Raw(0xE9, "x")), Part(Raw(0xC9, "x")), Part(Raw(0xFF, "a")), Part(Raw(0xFF, "A")),
        Part(Raw(0xC3, "a")), Part(Raw(0xC3, "A")), Part("\xC0\x80"), Part("\xC0\x80")},
       {{{Raw(0xE9, "x.img")}, true, Raw(0xE9, "x.img")},
        {{Raw(0xC9, "x.img")}, true, Raw(0xC9, "x.img")},
        {{Raw(0xFF, "a.img")}, true, Raw(0xFF, "a.img")},
        {{Raw(0xFF, "A.img.2")}, true, Raw(0xFF, "A.img.2")},
        {{Raw(0xC3, "a.img")}, true, Raw(0xC3, "a.img")},
        {{Raw(0xC3, "A.img.2")}, true, Raw(0xC3, "A.img.2")},
        {{"\xC0\x80.img"}, true, "\xC0\x80.img"},
        {{"\xC0\x80.img.2"}, true, "\xC0\x80.img.2"}},
       {3, 5, 7},
       ""},
      {"a name no file can take is named by its record",
       {Part("a/b"), Part(""), Part("partition3")},
       {{{"partition1.img"}, true, "partition1.img"},
        {{"partition2.img"}, true, "partition2.img"},
        {{"partition3.img"}, true, "partition3.img"}},
       {},
       ""},
      {"a later boot block without programs writes nothing",
       {Boot(true, true), Part("x"), Boot(false)},
       {{{"nanoboot1.bin", "nanoboot2.bin"}, true, "nanoboot1.bin,nanoboot2.bin"},
        {{"x.img"}, true, "x.img"},
        {{}, true, "flashdata.bin,flashboot.bin"}},
       {2},
       "1"},
      {"an empty boot block before one with programs: the first is the one built",
       {Boot(false), Boot(true)},
       {{{"flashdata.bin", "flashboot.bin"}, true, "flashdata.bin,flashboot.bin"},
        {{"flashdata.bin.2", "flashboot.bin.2"}, true, "flashdata.bin.2,flashboot.bin.2"}},
       {1},
       ""},
      {"two boot blocks with programs",
       {Boot(true), Boot(true)},
       {{{"flashdata.bin", "flashboot.bin"}, true, "flashdata.bin,flashboot.bin"},
        {{"flashdata.bin.2", "flashboot.bin.2"}, true, "flashdata.bin.2,flashboot.bin.2"}},
       {1},
       ""},
      {"no boot block has programs: the first gives its (empty) files",
       {Boot(false)},
       {{{"flashdata.bin", "flashboot.bin"}, true, "flashdata.bin,flashboot.bin"}},
       {},
       ""},
      {"vendor-type data comes out, outside setting.ini",
       {Part("vendor", PART_TYPE_VENDOR, false), Part("extra", PART_TYPE_VENDOR), Part("extra")},
       {{{}, false, ""}, {{"extra.img"}, false, ""}, {{"extra.img.2"}, true, "extra.img.2"}},
       {1, 2},
       ""},
      {"empty ordinary partitions still get their (empty) file",
       {Part("a", 8, false), Part("a", 8, false)},
       {{{"a.img"}, true, "a.img"}, {{"a.img.2"}, true, "a.img.2"}},
       {1},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordFacts> records = c.records;
    for (size_t i = 0; i < records.size(); ++i) records[i].number = static_cast<uint32_t>(i + 1);
    const OutputNames names = DecideOutputNames(records);
    ASSERT_EQ(names.records.size(), c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(names.records[i].files, c.outputs[i].files);
      EXPECT_EQ(names.records[i].inSettings, c.outputs[i].inSettings);
      EXPECT_EQ(names.records[i].settingsFile, c.outputs[i].settingsFile);
      if (c.records[i].type == PART_TYPE_IDBLOCK) {
        EXPECT_EQ(names.records[i].nano, c.nano);
      }
    }
    std::vector<size_t> noted;
    for (const OutputNote& note : names.notes) noted.push_back(note.record);
    EXPECT_EQ(noted, c.notedRecords);
  }
}

// No two records ever share a file, whatever the names, also in a directory
// that does not tell ASCII letter case apart: numbered names cannot meet a
// partition's own file or a boot file.
TEST(OutputNames, NoTwoRecordsShareAFile) {
  const std::vector<RecordFacts> records = {Boot(true),
                                            Part("data.img"),
                                            Part("data"),
                                            Part("data"),
                                            Part("flashdata"),
                                            Boot(true),
                                            Part("data.2"),
                                            Part("data.img"),
                                            Boot(false),
                                            Part("setting"),
                                            Part("data", PART_TYPE_VENDOR),
                                            Part("Data"),
                                            Part("DATA.2"),
                                            Part("DATA.img")};
  const OutputNames names = DecideOutputNames(records);
  std::vector<std::string> all;
  for (const RecordOutput& output : names.records) {
    for (const std::string& file : output.files) all.push_back(CaseFolded(file));
  }
  all.push_back("setting.ini");
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << ::testing::PrintToString(all);
}

TEST(OutputNames, FactsComeFromTheStoredRecord) {
  PartitionEntry vendor = MakeVendorEntry();
  EXPECT_FALSE(FactsOf(vendor).holdsData);  // the vendor area is skipped
  vendor.flag = 0;
  EXPECT_TRUE(FactsOf(vendor).holdsData);
  PartitionEntry boot;
  boot.type = PART_TYPE_IDBLOCK;
  EXPECT_FALSE(FactsOf(boot).hasPrograms);
  BootFields fields;
  fields.secondFileLength = 1;
  SetBootFields(boot, fields);
  EXPECT_TRUE(FactsOf(boot).hasPrograms);
}

// The section the writer made gets the decided file and the Nano of the boot
// block held, in place.
TEST(OutputNames, SettingsTakeTheDecidedNames) {
  ConfigDocument document;
  document.SetValue("System", "Nano", "");
  document.SetValue("UserPart1", "File", "flashdata.bin,flashboot.bin");
  document.SetValue("UserPart2", "File", "data.img");
  const OutputNames names = DecideOutputNames(
      std::vector<RecordFacts>{Boot(true, true), Part("data"), Part("data"), Boot(false)});
  ApplyOutputNames(document, 1, names.records[0], PART_TYPE_IDBLOCK);
  EXPECT_EQ(document.GetValue("System", "Nano"), "1");
  ApplyOutputNames(document, 2, names.records[2], 8);
  EXPECT_EQ(document.GetValue("UserPart2", "File"), "data.img.2");
  document.SetValue("System", "Nano", "");  // as the later boot block's section resets it
  ApplyOutputNames(document, 3, names.records[3], PART_TYPE_IDBLOCK);
  EXPECT_EQ(document.GetValue("System", "Nano"), "1");
}

}  // namespace
}  // namespace imgweld::test
