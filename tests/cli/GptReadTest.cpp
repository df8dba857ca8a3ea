// GPT disks read as UEFI reads them, by -V, -L and -X alike: disks made by
// sgdisk and sfdisk, sound and damaged by flipping bytes here without
// fixing a checksum, read back with sgdisk and sfdisk as the reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "cli/InspectTestSupport.h"
#include "common/Output.h"
#include "support/TestSupport.h"

namespace imgweld::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSectors = 16384;  // 8 MiB
constexpr uint64_t kPrimaryHeader = kSector;
constexpr uint64_t kPrimaryArray = 2 * kSector;
constexpr uint64_t kBackupHeader = (kDiskSectors - 1) * kSector;
constexpr uint64_t kEntrySize = 128;

// An 8 MiB disk partitioned by sgdisk with `arguments`.
void Sgdisk(const std::string& path, const std::string& arguments) {
  ASSERT_EQ(RunShell("truncate -s 8M " + Quote(path) + " && sgdisk " + arguments + " " +
                     Quote(path) + " >/dev/null 2>&1")
                .exitCode,
            0)
      << arguments;
}

// An 8 MiB disk partitioned by sfdisk from `script` (lines of its input).
void Sfdisk(const std::string& path, const std::string& script) {
  ASSERT_EQ(RunShell("truncate -s 8M " + Quote(path) + " && printf '" + script + "' | sfdisk -q " +
                     Quote(path) + " >/dev/null 2>&1")
                .exitCode,
            0)
      << script;
}

const std::string kTwoPartitions = "-n 1:2048:+1M -c 1:boot -n 2:4096:+2M -c 2:rootfs";

void Make(const std::string& path) { Sgdisk(path, kTwoPartitions); }

// Random bytes in every sector the partitions may take.
void FillPartitions(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  const std::vector<uint8_t> random = RandomBytes(6144 * kSector, 7);
  std::copy(random.begin(), random.end(), bytes.begin() + 2048 * kSector);
  WriteBytes(path, bytes);
}

void ZeroSector(const std::string& path, uint64_t at) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kSector, 0);
  WriteBytes(path, bytes);
}

// The names of the failed checks and the verdict of "-V <disk> json",
// read with Python's json module: "name,name|True".
std::string JsonVerdict(const std::string& dir, const std::string& disk) {
  return RunShell("cd " + Quote(dir) + " && " + Quote(ImgweldExe()) + " -V " + Quote(disk) +
                  " JSON | python3 -c " +
                  Quote("import json, sys\nd = json.load(sys.stdin)\n"
                        "assert d['kind'] == 'gpt' and d['file'] == '" +
                        disk +
                        "'\n"
                        "assert all(set(c) == {'name', 'status', 'detail'} for c in d['checks'])\n"
                        "bad = sorted(c['name'] for c in d['checks'] if c['status'] == 'bad')\n"
                        "print(','.join(bad) + '|' + str(d['ok']))"))
      .output;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

TEST(GptReadTest, VerifyMakesTheChecksOfEveryGptToolOnDisksOfOtherTools) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::set<std::string> failed;
  } cases[] = {
      {"sgdisk", Make, {}},
      {"sfdisk",
       [](const std::string& p) {
         Sfdisk(p, "label: gpt\\nstart=2048, size=2048, name=boot\\nsize=4096\\n");
       },
       {}},
      {"sfdisk, 8 entries",
       [](const std::string& p) {
         Sfdisk(p, "label: gpt\\ntable-length: 8\\nstart=2048, size=2048\\n");
       },
       {}},
      {"sgdisk, hybrid MBR",
       [](const std::string& p) { Sgdisk(p, kTwoPartitions + " -h 1:EE"); },
       {}},
      {"an entry edited",
       [](const std::string& p) {
         Make(p);
         FlipByte(p, kPrimaryArray + kEntrySize + 41);
       },
       {"array crc", "backup gpt"}},
      {"the disk GUID edited",
       [](const std::string& p) {
         Make(p);
         FlipByte(p, kPrimaryHeader + 56);
       },
       {"header crc", "backup gpt"}},
      {"the backup header edited",
       [](const std::string& p) {
         Make(p);
         FlipByte(p, kBackupHeader + 56);
       },
       {"backup gpt"}},
      {"the primary header zeroed",
       [](const std::string& p) {
         Make(p);
         ZeroSector(p, kPrimaryHeader);
       },
       {"gpt header", "header crc", "array crc", "backup gpt"}},
      {"the disk grown past its backup",
       [](const std::string& p) {
         Make(p);
         fs::resize_file(p, 9 << 20);
       },
       {"protective mbr", "usable sectors"}},
      {"the protective record cut short",
       [](const std::string& p) {
         Make(p);
         FlipByte(p, 446 + 12);
       },
       {"protective mbr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "disk.img");
    const Outcome verified = Imgweld({"-V", "disk.img"}, dir.Path());
    EXPECT_EQ(verified.exitCode, c.failed.empty() ? 0 : 4) << verified.out;
    EXPECT_EQ(FailedChecks(verified.out), c.failed) << verified.out;
    EXPECT_NE(verified.out.find("packer fields   n/a  not checked: no layout mark of the "
                                "packer's at byte 108, a disk of another tool\n"),
              std::string::npos)
        << verified.out;
    EXPECT_EQ(JsonVerdict(dir.Path(), "disk.img"),
              Joined(c.failed) + "|" + (c.failed.empty() ? "True" : "False") + "\n");
  }
}

// The packer's own images keep their checks, and json gives the same.
TEST(GptReadTest, VerifyJsonOfThePackersImage) {
  TempDir dir;
  PackFixed(SourceDir() + "/examples/gpt-board/setting.ini", dir.Path(), SourceDir());
  EXPECT_EQ(JsonVerdict(dir.Path(), "Firmware.img"), "|True\n");
  const Outcome both = Imgweld({"-v", "Firmware.img", "Json", "OFFcheck"}, dir.Path());
  EXPECT_EQ(both.exitCode, 0);
  EXPECT_TRUE(both.out.starts_with("{\n")) << both.out;
  FlipByte(dir / "Firmware.img", kPrimaryArray + 5);
  EXPECT_EQ(JsonVerdict(dir.Path(), "Firmware.img"), "array crc,backup gpt|False\n");
  EXPECT_EQ(Imgweld({"-V", "Firmware.img", "json", "more"}, dir.Path()).out,
            "command is invalid!\r\n");
}

// What sgdisk and sfdisk read of a disk: "start size" of each partition.
std::string SfdiskPartitions(const std::string& disk) {
  return RunShell("sfdisk --json " + Quote(disk) + " 2>/dev/null | python3 -c " +
                  Quote("import json, sys\n"
                        "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
                        "  print(p['start'], p['size'])"))
      .output;
}

std::string SgdiskPartitions(const std::string& disk) {
  std::string text;
  for (int i = 1; i <= 2; ++i) {
    text += RunShell("sgdisk -i " + std::to_string(i) + " " + Quote(disk) +
                     " | sed -n 's/^First sector: \\([0-9]*\\) .*/\\1/p; s/^Partition size: "
                     "\\([0-9]*\\) sectors.*/\\1/p' | paste -sd' '")
                .output;
  }
  return text;
}

// "start size" of each partition of a kit's setting.ini.
std::string KitPartitions(const std::string& config) {
  std::istringstream in(ReadText(config));
  std::string line;
  std::string text;
  for (uint64_t start = 0; std::getline(in, line);) {
    if (line.starts_with("PartOffset=")) start = std::stoull(line.substr(11), nullptr, 0);
    if (line.starts_with("PartSize=")) {
      text += std::to_string(start) + " " +
              std::to_string(std::stoull(line.substr(9), nullptr, 0)) + "\n";
    }
  }
  return text;
}

TEST(GptReadTest, APrimaryThatFailsItsChecksumIsReadFromTheBackup) {
  const struct {
    const char* what;
    uint64_t zeroSector;  // 0: flip `flip` instead
    uint64_t flip;
    const char* line;
  } cases[] = {
      {"an entry edited", 0, kPrimaryArray + kEntrySize + 41,
       "imgweld: disk.img: primary GPT fails its checksum, the backup GPT is used\n"},
      {"the disk GUID edited", 0, kPrimaryHeader + 60,
       "imgweld: disk.img: primary GPT fails its checksum, the backup GPT is used\n"},
      {"the primary header zeroed", kPrimaryHeader, 0,
       "imgweld: disk.img: primary GPT has no header at sector 1, the backup GPT is used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string disk = dir / "disk.img";
    Make(disk);
    FillPartitions(disk);
    // Bytes of the rootfs partition beyond what the damaged entry covers.
    if (c.zeroSector != 0) ZeroSector(disk, c.zeroSector);
    if (c.flip != 0) FlipByte(disk, c.flip);
    const std::string read = SfdiskPartitions(disk);
    ASSERT_EQ(read, "2048 2048\n4096 4096\n");
    ASSERT_EQ(SgdiskPartitions(disk), "2048 2048\n4096 4096\n");

    fs::create_directory(dir / "kit");
    const Outcome kit = Imgweld({"-X", "disk.img", "kit"}, dir.Path());
    EXPECT_EQ(kit.exitCode, 0) << kit.err;
    EXPECT_EQ(LinesStartingWith(kit.err, "imgweld: disk.img: primary").size(), 1u) << kit.err;
    EXPECT_NE(kit.err.find(c.line), std::string::npos) << kit.err;
    EXPECT_EQ(KitPartitions(dir / "kit/setting.ini"), read);
    const std::vector<uint8_t> bytes = ReadBytes(disk);
    EXPECT_EQ(ReadBytes(dir / "kit/rootfs.img"),
              std::vector<uint8_t>(bytes.begin() + 4096 * kSector, bytes.begin() + 8192 * kSector));

    // -L and -V show the primary's failed checks, and the partitions of the
    // backup.
    const Outcome listed = Imgweld({"-L", "disk.img"}, dir.Path());
    EXPECT_EQ(listed.exitCode, 4);
    EXPECT_EQ(listed.err, c.line);
    EXPECT_NE(listed.out.find("1  rootfs "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("0x1000  0x1fff"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("table read       backup, the primary "), std::string::npos);
    const Outcome verified = Imgweld({"-V", "disk.img"}, dir.Path());
    EXPECT_EQ(verified.exitCode, 4);
    EXPECT_EQ(verified.err, c.line);
    EXPECT_NE(verified.out.find("entry 1 rootfs  ok   sectors 0x1000-0x1fff\n"), std::string::npos)
        << verified.out;
  }
}

// Each disk a kit cannot be made of is refused before any file is written,
// with one line that names the reason.
TEST(GptReadTest, RefusalsNameTheirReason) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"sfdisk, 8 entries",
       [](const std::string& p) {
         Sfdisk(p, "label: gpt\\ntable-length: 8\\nstart=2048, size=2048\\n");
       },
       "its GPT has 8 entries, the packer writes 128"},
      {"sgdisk, 4 entries",
       [](const std::string& p) { Sgdisk(p, "--resize-table=4 -n 1:2048:+64K"); },
       "its GPT has 4 entries, the packer writes 128"},
      {"a hybrid MBR, its 0xee record last",
       [](const std::string& p) { Sgdisk(p, kTwoPartitions + " -h 1:EE"); },
       "it has a hybrid MBR (1 record beside the one of type 0xee), a partition-table image "
       "has a protective MBR only"},
      {"both headers zeroed",
       [](const std::string& p) {
         Make(p);
         ZeroSector(p, kPrimaryHeader);
         ZeroSector(p, kBackupHeader);
       },
       "it has a protective MBR, but no GPT header at sector 1 and no sound backup GPT at its "
       "last sector"},
      {"both tables damaged",
       [](const std::string& p) {
         Make(p);
         FlipByte(p, kPrimaryArray + kEntrySize + 41);
         FlipByte(p, kBackupHeader + 60);
       },
       "its primary GPT fails its checksum and it has no sound backup GPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "disk.img");
    fs::create_directory(dir / "kit");
    const Outcome kit = Imgweld({"-X", "disk.img", "kit"}, dir.Path());
    EXPECT_EQ(kit.exitCode, 4);
    EXPECT_EQ(kit.out, "");
    EXPECT_EQ(LinesStartingWith(kit.err, "imgweld: disk.img: "),
              std::vector<std::string>{"imgweld: disk.img: cannot be taken apart: " + c.reason})
        << kit.err;
    EXPECT_TRUE(fs::is_empty(dir / "kit"));
  }
}

// The last blank-separated word of `line` before the column where the
// `heading` line starts its "size" column: the headroom columns end every
// entry's row, and the columns line up.
std::string WordBeforeHeadroom(const std::string& heading, const std::string& line) {
  std::istringstream stream(line.substr(0, heading.find("  size ")));
  std::string word, last;
  while (stream >> word) last = word;
  return last;
}

// The entries get an attributes column on a disk where any of them has an
// attribute bit set, the lowest or the highest; without one the column
// stays out. sgdisk sets the bits.
TEST(GptReadTest, AttributesGetAColumnWhereAnyEntryHasThem) {
  const struct {
    const char* sgdisk;
    std::vector<std::string> lastWords;  // before the headroom, of the heading and entries 0 and 1
  } cases[] = {
      {"", {"length", "-", "-"}},
      {"-A 1:set:0", {"attributes", "0x0000000000000001", "0x0000000000000000"}},
      {"-A 2:set:63", {"attributes", "0x0000000000000000", "0x8000000000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sgdisk);
    TempDir dir;
    Sgdisk(dir / "disk.img", kTwoPartitions + " " + c.sgdisk);
    const Outcome listed = Imgweld({"-L", "disk.img"}, dir.Path());
    EXPECT_EQ(listed.exitCode, 0) << listed.out;
    const std::vector<std::string> heading = LinesStartingWith(listed.out, "#  ");
    ASSERT_EQ(heading.size(), 1u) << listed.out;
    std::vector<std::string> lastWords;
    for (const char* start : {"#  ", "0  ", "1  "}) {
      const std::vector<std::string> lines = LinesStartingWith(listed.out, start);
      ASSERT_EQ(lines.size(), 1u) << listed.out;
      lastWords.push_back(WordBeforeHeadroom(heading[0], lines[0]));
    }
    EXPECT_EQ(lastWords, c.lastWords) << listed.out;
  }
}

// Stores `value` at `at` of `bytes`, little-endian, in `size` bytes.
void PutLe(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Le32(const std::vector<uint8_t>& bytes, uint64_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// The checksum a header at `at` should hold: CRC-32 of its 92 bytes with
// the field at 16 zero.
uint32_t HeaderCrc(std::vector<uint8_t> bytes, uint64_t at) {
  PutLe(bytes, at + 16, 0, 4);
  return RefCrc32(bytes.data() + at, 92);
}

// The backup array of an 8 MiB sgdisk disk: the 32 sectors before its
// last one.
constexpr uint64_t kBackupArray = (kDiskSectors - 33) * kSector;

// Each problem of the backup GPT is named by the part that fails (header,
// array, where it lies) and the values found there, read here with a reader
// of the test's own; a primary that names sector 0 or 1 as the backup's (a
// disk made without a backup GPT) has none. -L shows what was found, as no
// such disk carries the packer's backup flag.
TEST(GptReadTest, BackupProblemsNameThePartThatFailsAndItsValue) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
    // The detail of the backup check, given the damaged bytes.
    std::function<std::string(const Bytes&)> detail;
    const char* found;  // -L's backup row and json's backup_gpt
  } cases[] = {
      {"sound", [](Bytes&) {},
       [](const Bytes&) {
         return std::string("header at byte 0x7ffe00, header and array mirror the primary");
       },
       "sound"},
      {"an entry of the backup array edited",
       [](Bytes& b) { b.at(kBackupArray + kEntrySize + 41) ^= 1; },
       [](const Bytes& b) {
         return Format(
             "array at byte 0x7fbe00 fails its checksum: stored 0x%08x in the header "
             "at byte 0x7ffe00, computed 0x%08x",
             Le32(b, kBackupHeader + 88), RefCrc32(b.data() + kBackupArray, 16384));
       },
       "damaged"},
      {"the backup header's disk GUID edited", [](Bytes& b) { b.at(kBackupHeader + 56) ^= 1; },
       [](const Bytes& b) {
         return Format("header at byte 0x7ffe00 fails its checksum: stored 0x%08x, computed 0x%08x",
                       Le32(b, kBackupHeader + 16), HeaderCrc(b, kBackupHeader));
       },
       "damaged"},
      {"the backup header names another sector as its own",
       [](Bytes& b) {
         PutLe(b, kBackupHeader + 24, kDiskSectors - 2, 8);
         PutLe(b, kBackupHeader + 16, HeaderCrc(b, kBackupHeader), 4);
       },
       [](const Bytes&) {
         return std::string("header at byte 0x7ffe00 names sector 0x3ffe as its own");
       },
       "damaged"},
      {"the backup header's array outside the image",
       [](Bytes& b) {
         PutLe(b, kBackupHeader + 72, 0x10000, 8);
         PutLe(b, kBackupHeader + 16, HeaderCrc(b, kBackupHeader), 4);
       },
       [](const Bytes&) {
         return std::string(
             "header at byte 0x7ffe00 names a partition array of 128 entries of "
             "128 bytes at sector 0x10000, which does not lie in the image");
       },
       "damaged"},
      {"the backup header's first usable sector edited, its checksum sealed",
       [](Bytes& b) {
         PutLe(b, kBackupHeader + 40, 0x23, 8);
         PutLe(b, kBackupHeader + 16, HeaderCrc(b, kBackupHeader), 4);
       },
       [](const Bytes&) {
         return std::string(
             "header at byte 0x7ffe00 does not mirror the primary: its first "
             "usable sector is 0x23, the primary's 0x22");
       },
       "differs"},
      {"an entry of the backup array edited, its checksums sealed",
       [](Bytes& b) {
         b.at(kBackupArray + kEntrySize + 41) ^= 1;
         PutLe(b, kBackupHeader + 88, RefCrc32(b.data() + kBackupArray, 16384), 4);
         PutLe(b, kBackupHeader + 16, HeaderCrc(b, kBackupHeader), 4);
       },
       [](const Bytes& b) {
         return Format(
             "header at byte 0x7ffe00 does not mirror the primary: its array "
             "checksum is 0x%x, the primary's 0x%x",
             Le32(b, kBackupHeader + 88), Le32(b, kPrimaryHeader + 88));
       },
       "differs"},
      {"the primary names sector 1 as the backup's",
       [](Bytes& b) {
         PutLe(b, kPrimaryHeader + 32, 1, 8);
         SealPrimaryGpt(b);
       },
       [](const Bytes&) {
         return std::string("no backup GPT: the primary header names sector 0x1 for it");
       },
       "none"},
      {"the primary names sector 0 as the backup's",
       [](Bytes& b) {
         PutLe(b, kPrimaryHeader + 32, 0, 8);
         SealPrimaryGpt(b);
       },
       [](const Bytes&) {
         return std::string("no backup GPT: the primary header names sector 0x0 for it");
       },
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string disk = dir / "disk.img";
    Make(disk);
    Bytes bytes = ReadBytes(disk);
    c.damage(bytes);
    WriteBytes(disk, bytes);
    const bool sound = std::string(c.found) == "sound";
    // sgdisk finds fault with the same disks.
    const std::string sgdisk = RunShell("sgdisk -v " + Quote(disk) + " 2>&1").output;
    bool faulted = false;
    for (const char* word : {"Caution", "Warning", "ERROR", "Problem"}) {
      faulted = faulted || sgdisk.find(word) != std::string::npos;
    }
    EXPECT_EQ(faulted, !sound) << sgdisk;

    const Outcome verified = Imgweld({"-V", "disk.img"}, dir.Path());
    EXPECT_EQ(verified.exitCode, sound ? 0 : 4);
    const std::string line =
        Format("backup gpt      %s  ", sound ? "ok " : "bad") + c.detail(bytes) + "\n";
    EXPECT_NE(verified.out.find(line), std::string::npos) << line << verified.out;

    const Outcome listed = Imgweld({"-L", "disk.img"}, dir.Path());
    EXPECT_EQ(LinesStartingWith(listed.out, "backup  "),
              std::vector<std::string>{"backup           " + std::string(c.found)})
        << listed.out;
    const bool none = std::string(c.found) == "none";
    EXPECT_EQ(
        LinesStartingWith(listed.out, "disk sectors "),
        std::vector<std::string>{none ? "disk sectors     unknown" : "disk sectors     0x4000"});
    const std::string json =
        RunShell("cd " + Quote(dir.Path()) + " && " + Quote(ImgweldExe()) +
                 " -L disk.img json | python3 -c " +
                 Quote("import json, sys\nd = json.load(sys.stdin)\n"
                       "print(d['backup_enabled'], d['backup_gpt'], d['disk_sectors'])"))
            .output;
    EXPECT_EQ(json,
              std::string(none ? "False " : "True ") + c.found + (none ? " None\n" : " 16384\n"));
  }
}

// A disk with no GPT to read says what -L and -V found in it.
TEST(GptReadTest, ListAndVerifySayWhatTheyFound) {
  TempDir dir;
  Make(dir / "disk.img");
  ZeroSector(dir / "disk.img", kPrimaryHeader);
  ZeroSector(dir / "disk.img", kBackupHeader);
  const std::string found =
      ": it has a protective MBR, but no GPT header at sector 1 and no sound backup GPT at its "
      "last sector!\r\n";
  const Outcome listed = Imgweld({"-L", "disk.img"}, dir.Path());
  EXPECT_EQ(listed.exitCode, 4);
  EXPECT_EQ(listed.out,
            "UnPacking Error:disk.img is neither a tagged firmware image, a partition-table image "
            "nor a configuration" +
                found);
  const Outcome verified = Imgweld({"-V", "disk.img"}, dir.Path());
  EXPECT_EQ(verified.exitCode, 4);
  EXPECT_EQ(verified.out,
            "UnPacking Error:disk.img is neither a tagged firmware image nor a partition-table "
            "image" +
                found);
  const Outcome json = Imgweld({"-V", "disk.img", "json"}, dir.Path());
  EXPECT_EQ(json.exitCode, 4);
  EXPECT_EQ(json.out, "");
  EXPECT_TRUE(json.err.starts_with("imgweld: disk.img: disk.img is neither")) << json.err;
}

}  // namespace
}  // namespace imgweld::test
