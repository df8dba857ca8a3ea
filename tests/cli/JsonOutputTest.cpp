// What scripts read from "-L json" and "-V json": every kind's document
// holds to the key list of the manual page, lists are arrays of lines, and
// 64-bit bit fields come as text. And what a person reads from "-L": how
// full each partition is, with figures computed here from the examples'
// file sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "cli/InspectTestSupport.h"
#include "support/TestSupport.h"

namespace imgweld::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;

std::string Example(const std::string& name) {
  return SourceDir() + "/examples/" + name + "/setting.ini";
}

uint64_t SizeOf(const std::string& example, const std::string& file) {
  return fs::file_size(SourceDir() + "/examples/" + example + "/" + file);
}

// Sectors of one boot program: whole 2048-byte units, counted in sectors.
uint64_t ProgramSectors(uint64_t length) { return ((length + 2047) >> 9) & 0xFFFC; }

// The bytes of one standard-layout boot block copy without gaps: four
// control sectors and the two programs.
uint64_t BootBlockBytes(const std::string& example) {
  return (4 + ProgramSectors(SizeOf(example, "ddr.bin")) +
          ProgramSectors(SizeOf(example, "loader.bin"))) *
         kSector;
}

// Rounded half up to a tenth, as a person reads it.
std::string Tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::floor(value * 10 + 0.5) / 10);
  return text;
}

std::string Human(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) return Tenths(bytes / 1024.0) + " KiB";
  return Tenths(bytes / (1024.0 * 1024)) + " MiB";
}

// The last three cells of the listing's row of partition `name`: size,
// used and full. Cells lie two blanks or more apart.
std::vector<std::string> HeadroomCells(const std::string& listing, const std::string& name) {
  for (const std::string& line : LinesStartingWith(listing, "")) {
    std::vector<std::string> cells;
    size_t at = 0;
    while (at < line.size()) {
      const size_t gap = line.find("  ", at);
      cells.push_back(line.substr(at, gap - at));
      if (gap == std::string::npos) break;
      at = line.find_first_not_of(' ', gap);
    }
    if (cells.size() > 4 && cells[1] == name) return {cells.end() - 3, cells.end()};
  }
  return {};
}

// One partition's expected headroom; no area for a growing one.
struct Room {
  std::string name;
  std::optional<uint64_t> area;
  uint64_t used;

  std::vector<std::string> Cells() const {
    if (!area) return {"-", Human(used), "-"};
    return {Human(*area), Human(used), Tenths(100.0 * used / *area) + "%"};
  }
  std::string Python() const {
    return "'" + name + "': (" + (area ? std::to_string(*area) : "None") + ", " +
           std::to_string(used) + ")";
  }
};

// The board example has a partition of every kind.
std::vector<Room> BoardRooms() {
  return {
      {"IDBlock", 0x80 * kSector, 2 * BootBlockBytes("board")},  // both copies
      {"uboot", 0x40 * kSector, SizeOf("board", "uboot.img")},
      {"misc", 0x20 * kSector, 0},  // filled
      {"boot", 0x60 * kSector, SizeOf("board", "boot.img")},
      {"backup", 0x40 * kSector, 0},                            // skipped
      {"rootfs", std::nullopt, SizeOf("board", "rootfs.img")},  // growing
  };
}

// `text` as a Python string literal.
std::string PyString(const std::string& text) {
  std::string literal = "'";
  for (char c : text) literal += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return literal + "'";
}

// Runs imgweld with `args` in `workDir` and Python's json module over its
// standard output; `script` sees the document as `d` and prints "ok" when
// its assertions hold.
std::string CheckJson(const std::vector<std::string>& args, const std::string& workDir,
                      const std::string& script) {
  std::string command = "cd " + Quote(workDir) + " && " + Quote(ImgweldExe());
  for (const std::string& arg : args) command += " " + Quote(arg);
  return RunShell(command + " | python3 -c " +
                  Quote("import json, sys\nd = json.load(sys.stdin)\n" + script + "\nprint('ok')") +
                  " 2>&1")
      .output;
}

class JsonOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"board", "gpt-board", "gpt-compact"}) {
      fs::create_directories(dir_ / name);
      PackFixed(Example(name), dir_ / name, SourceDir());
    }
  }

  // A copy of the board example whose setting.ini has `from` replaced by `to`.
  std::string BoardVariant(const std::string& name, const std::string& from,
                           const std::string& to) {
    const std::string variant = dir_ / name;
    fs::copy(SourceDir() + "/examples/board", variant);
    std::string text = ReadText(variant + "/setting.ini");
    text.replace(text.find(from), from.size(), to);
    WriteText(variant + "/setting.ini", text);
    return variant + "/setting.ini";
  }

  // A disk partitioned by sgdisk whose one entry has attribute bits 0 and
  // 63 set, past what a double holds exactly.
  std::string AttributeDisk() {
    const std::string disk = dir_ / "attributes.img";
    EXPECT_EQ(RunShell("truncate -s 1M " + Quote(disk) + " && sgdisk -n 1:64:+100K -c 1:data -A " +
                       "1:set:0 -A 1:set:63 " + Quote(disk) + " >/dev/null 2>&1")
                  .exitCode,
              0);
    return disk;
  }

  TempDir dir_;
};

// Each kind of document, from inputs that between them fill every listed
// key: an empty warnings list and a full one, a refusal and none, a boot
// block and none, the packer's disks and another tool's.
TEST_F(JsonOutputTest, EveryKindHoldsToTheKeysOfTheManualPage) {
  const std::string warned = BoardVariant("warned", "Name=uboot", "Name=boot");
  const std::string refused = BoardVariant("refused", "PartOffset=0x120", "PartOffset=0xD0");
  const std::string board = dir_ / "board/Firmware.img";
  const std::string padded = dir_ / "gpt-board/Firmware.img";
  const std::string compact = dir_ / "gpt-compact/Firmware.img";
  const struct {
    std::string title;
    std::vector<std::vector<std::string>> runs;
  } kinds[] = {
      {"-L json of a tagged image", {{"-L", board, "json"}}},
      {"-L json of a partition-table image",
       {{"-L", padded, "json"}, {"-L", compact, "json"}, {"-L", AttributeDisk(), "json"}}},
      {"-L json of a configuration",
       {{"-L", Example("board"), "json"},
        {"-L", Example("gpt-compact"), "json"},
        {"-L", warned, "json"},
        {"-L", refused, "json"}}},
      {"-V json", {{"-V", board, "json"}, {"-V", padded, "offcheck", "json"}}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.title);
    std::string files;
    for (size_t i = 0; i < kind.runs.size(); ++i) {
      const Outcome run = Imgweld(kind.runs[i], dir_.Path());
      ASSERT_FALSE(run.out.empty()) << run.err;
      const std::string file = dir_ / ("document" + std::to_string(i) + ".json");
      WriteText(file, run.out);
      files += " " + Quote(file);
    }
    const RunResult checked =
        RunShell("python3 " + Quote(SourceDir() + "/tests/cli/check-json-keys.py") + " " +
                 Quote(SourceDir() + "/doc/imgweld.1") + " " + Quote(kind.title) + files + " 2>&1");
    EXPECT_EQ(checked.output, "ok\n");
    EXPECT_EQ(checked.exitCode, 0);
  }
}

// Warnings and a refusal are the very lines -P prints, one string each
// without its line end.
TEST_F(JsonOutputTest, WarningsAndRefusalAreTheLinesOfPack) {
  const std::string warned = BoardVariant("warned", "Name=uboot", "Name=boot");
  const Outcome packed = Imgweld({"-P", warned, dir_ / "warned"}, dir_.Path());
  ASSERT_EQ(packed.exitCode, 0) << packed.out;
  const std::vector<std::string> warnings = LinesStartingWith(packed.err, "imgweld: ");
  ASSERT_EQ(warnings.size(), 1u) << packed.err;
  EXPECT_EQ(CheckJson({"-L", warned, "json"}, dir_.Path(),
                      "assert d['warnings'] == [" + PyString(warnings[0]) +
                          "], d['warnings']\nassert d['refusal'] == [] and d['ok'] is True"),
            "ok\n");

  const std::string refused = BoardVariant("refused", "PartOffset=0x120", "PartOffset=0xD0");
  const Outcome refusedPack = Imgweld({"-P", refused, dir_ / "refused"}, dir_.Path());
  const std::vector<std::string> errors = LinesStartingWith(refusedPack.out, "Packing Error:");
  ASSERT_EQ(errors.size(), 1u) << refusedPack.out;
  ASSERT_TRUE(errors[0].ends_with("\r"));
  EXPECT_EQ(
      CheckJson({"-L", refused, "json"}, dir_.Path(),
                "assert d['refusal'] == [" + PyString(errors[0].substr(0, errors[0].size() - 1)) +
                    "], d['refusal']\nassert d['warnings'] == [] and d['ok'] is False"),
      "ok\n");
}

// Attribute bit 63 would come back from a double-based reader rounded:
// the attributes are text, as the entry's bytes hold them.
TEST_F(JsonOutputTest, AttributesComeAsHexText) {
  const std::string disk = AttributeDisk();
  const std::vector<uint8_t> bytes = ReadBytes(disk);
  uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = stored << 8 | bytes.at(2 * kSector + 48 + i);
  ASSERT_EQ(stored, 0x8000000000000001u);
  EXPECT_EQ(CheckJson({"-L", disk, "json"}, dir_.Path(),
                      "a = d['partitions'][0]['attributes']\n"
                      "assert a == '0x8000000000000001' and int(a, 16) == 2**63 + 1, a"),
            "ok\n");
  EXPECT_NE(Imgweld({"-L", disk}, dir_.Path()).out.find("  0x8000000000000001"), std::string::npos);
}

// -L shows how full each partition is, in the text of a configuration and
// of the image it packs alike, and its JSON has the byte counts.
TEST_F(JsonOutputTest, HeadroomOfEveryKindOfPartition) {
  const std::vector<Room> rooms = BoardRooms();
  const std::string listings[] = {
      Imgweld({"-L", Example("board")}, dir_.Path()).out,
      Imgweld({"-L", dir_ / "board/Firmware.img"}, dir_.Path()).out,
  };
  std::string expected;
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    for (const std::string& listing : listings) {
      EXPECT_EQ(HeadroomCells(listing, room.name), room.Cells()) << listing;
    }
    expected += room.Python() + ", ";
  }
  const std::string script = "rooms = {" + expected + "}\n";
  EXPECT_EQ(CheckJson({"-L", Example("board"), "json"}, dir_.Path(),
                      script + "got = {p['name']: (p['size_bytes'], p['used_bytes']) for p in "
                               "d['partitions']}\nassert got == rooms, got"),
            "ok\n");
  // The image adds the vendor record: its area holds fill bytes, no data.
  EXPECT_EQ(CheckJson({"-L", dir_ / "board/Firmware.img", "json"}, dir_.Path(),
                      script + "rooms['vendor'] = (0x38 * 512, 0)\n"
                               "got = {r['name']: (r['size_bytes'], r['used_bytes']) for r in "
                               "d['records']}\nassert got == rooms, got"),
            "ok\n");
}

// A partition-table image knows no flags: what each partition holds is
// read back from the image. The padded layout writes the boot block twice,
// the compact one once.
TEST_F(JsonOutputTest, HeadroomOfPartitionTableImages) {
  const uint64_t boot = BootBlockBytes("gpt-board");
  const struct {
    std::string image;
    std::vector<Room> rooms;
  } images[] = {
      {"gpt-board",
       {{"IDBlock", 0x80 * kSector, 2 * boot},
        {"uboot", 0x40 * kSector, SizeOf("gpt-board", "uboot.img")},
        {"misc", 0x20 * kSector, 0},
        {"rootfs", 0x80 * kSector, SizeOf("gpt-board", "rootfs.img")}}},
      {"gpt-compact",
       {{"IDBlock", 0x80 * kSector, boot},
        {"boot", 0x60 * kSector, SizeOf("gpt-board", "boot.img")}}},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.image);
    const std::string path = dir_ / (image.image + "/Firmware.img");
    const std::string listing = Imgweld({"-L", path}, dir_.Path()).out;
    std::string script;
    for (const Room& room : image.rooms) {
      EXPECT_EQ(HeadroomCells(listing, room.name), room.Cells()) << room.name << "\n" << listing;
      script +=
          "got = [(p['size_bytes'], p['used_bytes']) for p in d['partitions'] if p['name'] "
          "== '" +
          room.name + "']\nassert got == [(" + std::to_string(*room.area) + ", " +
          std::to_string(room.used) + ")], got\n";
    }
    EXPECT_EQ(CheckJson({"-L", path, "json"}, dir_.Path(), script), "ok\n");
  }
}

}  // namespace
}  // namespace imgweld::test
