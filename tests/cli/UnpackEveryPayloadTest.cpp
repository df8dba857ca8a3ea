// Layouts where one file per partition name, or one boot block, would lose a
// payload: what -P says about them on standard error, which files -U writes,
// and that packing -U's setting.ini puts every payload it lists back at its
// sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace imgweld {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Wraps the work directory in single quotes so the shell command line takes it as one word, even
// when the temporary path holds spaces.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Builds one [UserPartN] section with every value inserted as written, so hex stays hex and Flag
// is always 0. For example, Section(2, "data", "0x8", "0x1000", "0x10", "a.bin") gives
// "[UserPart2]\nName=data\nType=0x8\nPartOffset=0x1000\nPartSize=0x10\nFlag=0\nFile=a.bin\n".
std::string Section(int number, const std::string& name, const std::string& type,
                    const std::string& offset, const std::string& size, const std::string& file) {
  return "[UserPart" + std::to_string(number) + "]\nName=" + name + "\nType=" + type +
         "\nPartOffset=" + offset + "\nPartSize=" + size + "\nFlag=0\nFile=" + file + "\n";
}

// Names of the entries directly inside dir, subdirectories included but not descended into. A set
// makes the comparison with a case's expected files ignore listing order.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename());
  return names;
}

// Returns length bytes starting at byte offset at. When the range runs past the end it gives an
// empty vector, so a short image fails the comparison instead of reading beyond the buffer.
Bytes Range(const Bytes& bytes, uint64_t at, size_t length) {
  if (at + length > bytes.size()) return {};
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// A payload of the configuration: its file and the sector it is packed at.
struct Payload {
  // Name under cfg of the file whose bytes are expected in the repacked image.
  std::string file;
  // Counted in 512-byte sectors; the check multiplies by 512 to get the byte offset.
  uint32_t sector;
};

// Each case packs, checks the -P warnings and the strict refusal, unpacks and compares every
// written file, runs -L ini and -X, then packs -U's setting.ini again and looks for each listed
// payload at its sector.
TEST(UnpackEveryPayload, EachPayloadComesOutAndPacksBackAtItsSectors) {
  // Shared by every case: the system keys and a Type 2 boot block at sector 0x40 built from
  // ddr.bin and loader.bin. Each case appends partitions numbered from 2.
  const std::string system =
      "[System]\nFwVersion=1.2.3\nChip=AB\nModel=board\nLoader_Encrypt=0\nIDB_Boot_Encrypt=0\n" +
      Section(1, "IDBlock", "0x2", "0x40", "0x800", "ddr.bin,loader.bin");
  const struct {
    const char* what;
    std::string partitions;
    std::string warnings;                                        // what -P adds on standard error
    std::set<std::string> files;                                 // what -U writes
    std::string unpackNote;                                      // a line -U adds on standard error
    // Leaves out payloads that -U's setting.ini does not list. In the vendor-type case, a.bin sits
    // in extra.img but is not packed back.
    std::vector<Payload> packedBack;                             // payloads setting.ini packs again
    std::vector<std::pair<std::string, std::string>> extracted;  // -U file, payload
    // Also the exit code expected from -X, which writes the same files as -U.
    int listIniExit;  // -L img ini: 0 when its configuration rebuilds the image
  } cases[] = {
      {"two partitions named data",
       Section(2, "data", "0x8", "0x1000", "0x10", "a.bin") +
           Section(3, "data", "0x8", "0x1100", "0x10", "b.bin"),
       "imgweld: cfg/setting.ini: [UserPart3]: partition name data is used by an earlier "
       "partition; -U writes this one's data as data.img.2\n",
       {"flashdata.bin", "flashboot.bin", "data.img", "data.img.2", "setting.ini"},
       "partition record 3: the partition name data is used by an earlier partition; -U writes "
       "this one's data as data.img.2\n",
       {{"a.bin", 0x1000}, {"b.bin", 0x1100}},
       {{"data.img", "a.bin"}, {"data.img.2", "b.bin"}},
       0},
      // One file on a case-folding file system, in any script: -P warns of
      // the name -U numbers.
      {"names that differ in ASCII letter case alone",
       Section(2, "Boot", "0x8", "0x1000", "0x10", "a.bin") +
           Section(3, "boot", "0x8", "0x1100", "0x10", "b.bin"),
       "imgweld: cfg/setting.ini: [UserPart3]: partition name boot differs from an earlier "
       "partition's in letter case alone, which a case-folding file system does not tell apart; "
       "-U writes this one's data as boot.img.2\n",
       {"flashdata.bin", "flashboot.bin", "Boot.img", "boot.img.2", "setting.ini"},
       "partition record 3: the partition name boot differs from an earlier partition's in "
       "letter case alone, which a case-folding file system does not tell apart; -U writes this "
       "one's data as boot.img.2\n",
       {{"a.bin", 0x1000}, {"b.bin", 0x1100}},
       {{"Boot.img", "a.bin"}, {"boot.img.2", "b.bin"}},
       0},
      {"names that differ in the case of a letter beyond ASCII alone",
       Section(2, "\xC3\x84x", "0x8", "0x1000", "0x10", "a.bin") +
           Section(3, "\xC3\xA4x", "0x8", "0x1100", "0x10", "b.bin"),
       "imgweld: cfg/setting.ini: [UserPart3]: partition name \xC3\xA4x differs from an "
       "earlier partition's in letter case alone, which a case-folding file system does not "
       "tell apart; -U writes this one's data as \xC3\xA4x.img.2\n",
       {"flashdata.bin", "flashboot.bin", "\xC3\x84x.img", "\xC3\xA4x.img.2", "setting.ini"},
       "partition record 3: the partition name \xC3\xA4x differs from an earlier partition's "
       "in letter case alone, which a case-folding file system does not tell apart; -U writes "
       "this one's data as \xC3\xA4x.img.2\n",
       {{"a.bin", 0x1000}, {"b.bin", 0x1100}},
       {{"\xC3\x84x.img", "a.bin"}, {"\xC3\xA4x.img.2", "b.bin"}},
       0},
      {"a second boot block partition",
       Section(2, "IDBlock2", "0x2", "0x1000", "0x800", "ddr.bin,loader.bin") +
           Section(3, "kernel", "0x8", "0x2000", "0x10", "a.bin"),
       "imgweld: cfg/setting.ini: [UserPart2]: a second boot block partition (Type 2): the "
       "tagged image builds only the boot block of [UserPart1], so this one holds no programs "
       "and -U writes no boot files for it\n",
       {"flashdata.bin", "flashboot.bin", "kernel.img", "setting.ini"},
       "partition record 2: the tagged image holds no boot programs for a boot block partition "
       "after the first; -U writes no boot files for it\n",
       {{"a.bin", 0x2000}},
       {{"kernel.img", "a.bin"}},
       0},
      {"a vendor-type partition with data",
       Section(2, "extra", "0x1", "0x1000", "0x10", "a.bin") +
           Section(3, "kernel", "0x8", "0x2000", "0x10", "b.bin"),
       "imgweld: cfg/setting.ini: [UserPart2]: a vendor-type partition (Type 1) with a File: the "
       "image holds its data, but the setting.ini -U writes leaves vendor-type partitions out, "
       "so packing that file does not write it back\n",
       {"flashdata.bin", "flashboot.bin", "extra.img", "kernel.img", "setting.ini"},
       "partition record 2: a vendor-type partition (Type 1) with data; -U writes it as "
       "extra.img, but setting.ini leaves vendor-type partitions out, so packing that file does "
       "not write it back; imgweld -L <image> ini lists a configuration that does\n",
       {{"b.bin", 0x2000}},
       {{"extra.img", "a.bin"}, {"kernel.img", "b.bin"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string work = dir.Path().string();
    // "again" first has to stay empty after the strict run, and only later receives the repacked
    // image.
    for (const char* sub : {"cfg", "out", "parts", "again"}) fs::create_directory(dir.Path() / sub);
    // Four payloads of different sizes, so a swapped, truncated or empty payload shows in the byte
    // comparisons below.
    test::WriteBytes(work + "/cfg/ddr.bin", test::RandomBytes(3000, 1));
    test::WriteBytes(work + "/cfg/loader.bin", test::RandomBytes(9000, 2));
    test::WriteBytes(work + "/cfg/a.bin", test::RandomBytes(4000, 3));
    test::WriteBytes(work + "/cfg/b.bin", test::RandomBytes(5000, 4));
    test::WriteText(work + "/cfg/setting.ini", system + c.partitions);
    const std::string exe = test::ImgweldExe();

    // Standard error goes to err.txt in the work directory and standard input comes from
    // /dev/null, so pack.output holds only standard output.
    const test::RunResult pack = test::RunShell("cd " + Quote(work) + " && " + exe +
                                                " -P cfg/setting.ini out 2>err.txt </dev/null");
    EXPECT_EQ(pack.exitCode, 0) << pack.output;
    EXPECT_TRUE(pack.output.ends_with("Generating firmware OK.\r\n")) << pack.output;
    EXPECT_EQ(test::ReadText(work + "/err.txt"), c.warnings);

    // "strict" refuses the run with the first warning, before any file.
    const test::RunResult strict = test::RunShell("cd " + Quote(work) + " && " + exe +
                                                  " -P cfg/setting.ini again strict 2>/dev/null");
    EXPECT_EQ(strict.exitCode, 3);
    // The expected refusal is the first warning line with its "imgweld: " prefix dropped, cut at
    // the first space. For example, "imgweld: cfg/setting.ini: [UserPart3]: partition name data
    // ..." becomes "cfg/setting.ini: [UserPart3]: partition name data ...". The refusal itself is
    // printed on standard output.
    const std::string first = c.warnings.substr(0, c.warnings.find('\n'));
    EXPECT_EQ(strict.output, "Packing Error:strict: " + first.substr(first.find(' ') + 1) + "\r\n");
    // The refusal comes before any output file is created, so the target directory is still empty.
    EXPECT_TRUE(fs::is_empty(dir.Path() / "again"));

    // Overwrites err.txt, so the check below sees only what -U writes on standard error, prefixed
    // with the image path.
    const test::RunResult unpack = test::RunShell(
        "cd " + Quote(work) + " && " + exe + " -U out/Firmware.img parts 2>err.txt </dev/null");
    EXPECT_EQ(unpack.exitCode, 0) << unpack.output;
    EXPECT_EQ(Files(dir.Path() / "parts"), c.files);
    EXPECT_EQ(test::ReadText(work + "/err.txt"), "imgweld: out/Firmware.img: " + c.unpackNote);
    // The boot files hold the programs of the boot block the image holds
    // (stored plain here), never an empty later record's nothing.
    EXPECT_EQ(test::ReadBytes(work + "/parts/flashdata.bin"),
              test::ReadBytes(work + "/cfg/ddr.bin"));
    EXPECT_EQ(test::ReadBytes(work + "/parts/flashboot.bin"),
              test::ReadBytes(work + "/cfg/loader.bin"));
    // Includes files that setting.ini leaves out, such as extra.img, because -U writes their data
    // all the same.
    for (const auto& [file, payload] : c.extracted) {
      EXPECT_EQ(test::ReadBytes(work + "/parts/" + file), test::ReadBytes(work + "/cfg/" + payload))
          << file;
    }

    // -L ini names the files as -U wrote them, the vendor-type data too,
    // and checks that they pack back to the same bytes.
    const test::RunResult listed =
        test::RunShell("cd " + Quote(work) + " && " + exe + " -L out/Firmware.img ini 2>/dev/null");
    EXPECT_EQ(listed.exitCode, c.listIniExit) << listed.output;
    // The File= lines are checked only when the listing succeeded. Matching the whole
    // "\nFile=...\n" line keeps "data.img" from matching a "data.img.2" line.
    if (c.listIniExit == 0) {
      for (const auto& extracted : c.extracted) {
        EXPECT_NE(listed.output.find("\nFile=" + extracted.first + "\n"), std::string::npos)
            << extracted.first;
      }
    }

    // -X writes the files -U writes, named alike.
    fs::create_directory(dir.Path() / "kit");
    const test::RunResult kit =
        test::RunShell("cd " + Quote(work) + " && " + exe + " -X out/Firmware.img kit 2>/dev/null");
    EXPECT_EQ(kit.exitCode, c.listIniExit) << kit.output;
    // -X has to produce exactly the same set of names as -U, numbered suffixes and the letter case
    // of each name included.
    EXPECT_EQ(Files(dir.Path() / "kit"), c.files);

    // Repacks from the configuration -U wrote, which names its files relative to parts, into the
    // directory the strict run left empty.
    const test::RunResult again = test::RunShell("cd " + Quote(work) + " && " + exe +
                                                 " -P parts/setting.ini again 2>/dev/null");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    const Bytes image = test::ReadBytes(work + "/again/Firmware.img");
    for (const Payload& payload : c.packedBack) {
      const Bytes bytes = test::ReadBytes(work + "/cfg/" + payload.file);
      // Widening the sector to 64 bits before multiplying by 512 keeps sectors above 0x7FFFFF from
      // wrapping in 32-bit arithmetic. For example, sector 0x1100 gives byte offset 2228224.
      EXPECT_EQ(Range(image, uint64_t{payload.sector} * 512, bytes.size()), bytes) << payload.file;
    }
  }
}

}  // namespace
}  // namespace imgweld
