// "-L <image> sha256": one sha256sum line per file -X writes for the image,
// checked against sha256sum itself in the kit -X made, for tagged images,
// the packer's partition-table images and a disk of another tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "cli/InspectTestSupport.h"
#include "support/TestSupport.h"

namespace imgweld::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) { return LinesStartingWith(text, ""); }

// A tagged image in gap mode, Nano layout and scrambled programs: each
// boot program lies in the image in 2048-byte units with gaps between.
// The loader spans several units and the last payload ends the image.
void WriteGappedBoard(const std::string& dir) {
  WriteBytes(dir + "/ddr.bin", RandomBytes(3000, 1));
  WriteBytes(dir + "/loader.bin", RandomBytes(9000, 2));
  WriteBytes(dir + "/a.bin", RandomBytes(70000, 3));
  WriteBytes(dir + "/b.bin", RandomBytes(50000, 4));
  WriteText(dir + "/setting.ini",
            "[System]\nFwVersion=1.0.0\nNano=1\nBLANK_GAP=1\n"
            "[UserPart1]\nName=IDBlock\nType=0x2\nPartOffset=0x40\nPartSize=0x100\nFlag=0\n"
            "File=ddr.bin,loader.bin\n"
            "[UserPart2]\nName=uboot\nType=0x8\nPartOffset=0x140\nPartSize=0x100\nFlag=0\n"
            "File=a.bin\n"
            "[UserPart3]\nName=rootfs\nType=0x8\nPartOffset=0x240\nPartSize=0x100\nFlag=0\n"
            "File=b.bin\n");
}

// A disk of another tool: sgdisk's partitions on a sparse file, random
// bytes in part of each, so the rest of each partition is a hole.
void WriteSgdiskDisk(const std::string& dir) {
  const std::string disk = dir + "/Firmware.img";
  ASSERT_EQ(RunShell("truncate -s 4M " + Quote(disk) +
                     " && sgdisk -n 1:2048:+512K -c 1:esp -t 1:ef00 -n 2:4096:+1M -c 2:rootfs " +
                     Quote(disk) + " >/dev/null 2>&1")
                .exitCode,
            0);
  std::vector<uint8_t> bytes = ReadBytes(disk);
  const std::vector<uint8_t> data = RandomBytes(100000, 5);
  std::copy(data.begin(), data.end(), bytes.begin() + 2048 * 512 + 4096);
  std::copy(data.begin(), data.end(), bytes.begin() + 4096 * 512 + 300000);
  WriteBytes(disk, bytes);
  ASSERT_EQ(RunShell("fallocate -d " + Quote(disk)).exitCode, 0);
}

struct ImageCase {
  const char* name;
  // Puts Firmware.img into the directory given.
  std::function<void(const std::string&)> make;
};

void PackExample(const std::string& example, const std::string& dir) {
  PackFixed(SourceDir() + "/examples/" + example + "/setting.ini", dir, dir);
}

std::vector<ImageCase> ImageCases() {
  return {
      {"tagged, standard boot block, backup block",
       [](const std::string& dir) { PackExample("board", dir); }},
      {"tagged, Nano, gap mode, scrambled",
       [](const std::string& dir) {
         WriteGappedBoard(dir);
         PackFixed("setting.ini", ".", dir);
       }},
      {"partition-table, padded", [](const std::string& dir) { PackExample("gpt-board", dir); }},
      {"partition-table, compact", [](const std::string& dir) { PackExample("gpt-compact", dir); }},
      {"disk of sgdisk", WriteSgdiskDisk},
  };
}

// For every form: the listing names exactly the files -X writes but
// setting.ini, in the order -X writes them, and each line is the one
// sha256sum prints for that file of the kit; sha256sum -c agrees.
TEST(DigestListingTest, EveryFileOfTheKitIsListedAsSha256sumListsIt) {
  for (const ImageCase& c : ImageCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.Path().string());
    const std::string image = dir / "Firmware.img";
    const Outcome listed = Imgweld({"-L", image, "sha256"}, dir.Path().string());
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err, "");

    fs::create_directory(dir / "kit");
    const Outcome kit = Imgweld({"-X", image, "kit", "offcheck"}, dir.Path().string());
    ASSERT_EQ(kit.exitCode, 0) << kit.err;
    std::vector<std::string> written = Lines(kit.out);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "setting.ini");
    written.pop_back();

    std::string names;
    for (const std::string& name : written) names += " " + Quote(name);
    const RunResult expected = RunShell("cd " + Quote(dir / "kit") + " && sha256sum" + names);
    ASSERT_EQ(expected.exitCode, 0);
    EXPECT_EQ(listed.out, expected.output);

    WriteText(dir / "kit/SHA256SUMS", listed.out);
    const RunResult check = RunShell("cd " + Quote(dir / "kit") + " && sha256sum -c SHA256SUMS");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(Lines(check.output).size(), written.size()) << check.output;
  }
}

// Where `needle` starts in `bytes`; fails the test when it is not there.
size_t Find(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& needle) {
  const auto found = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  EXPECT_NE(found, bytes.end());
  return static_cast<size_t>(found - bytes.begin());
}

// The lines of two listings that differ, each side's line, by position.
std::vector<std::string> ChangedLines(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = Lines(before);
  const std::vector<std::string> b = Lines(after);
  EXPECT_EQ(a.size(), b.size());
  std::vector<std::string> changed;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) changed.push_back(b[i]);
  }
  return changed;
}

// One byte flipped inside one payload changes that file's line and no
// other, in either form: diff of two listings names the partition.
TEST(DigestListingTest, OneFlippedPayloadByteChangesExactlyItsLine) {
  const struct {
    const char* example;
    const char* payload;  // the example's file whose bytes are flipped in the image
    const char* line;     // the file the listing names for it
  } cases[] = {{"board", "uboot.img", "uboot.img"},
               {"board", "rootfs.img", "rootfs.img"},
               {"gpt-board", "boot.img", "boot.img"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.example) + " " + c.payload);
    TempDir dir;
    PackExample(c.example, dir.Path().string());
    const std::string image = dir / "Firmware.img";
    const Outcome before = Imgweld({"-L", image, "sha256"}, dir.Path().string());
    ASSERT_EQ(before.exitCode, 0) << before.err;

    const std::vector<uint8_t> payload =
        ReadBytes(SourceDir() + "/examples/" + c.example + "/" + c.payload);
    ASSERT_GT(payload.size(), 200u);
    const std::vector<uint8_t> start(payload.begin(), payload.begin() + 64);
    FlipByte(image, Find(ReadBytes(image), start) + payload.size() / 2);

    const Outcome after = Imgweld({"-L", image, "sha256"}, dir.Path().string());
    EXPECT_EQ(after.exitCode, 0) << after.err;
    const std::vector<std::string> changed = ChangedLines(before.out, after.out);
    ASSERT_EQ(changed.size(), 1u) << after.out;
    EXPECT_EQ(changed[0].substr(64), std::string("  ") + c.line);
  }
}

// Damaged images: the files that can be read are still listed, exactly as
// for the sound image, the refusal goes to standard error, and the exit
// status is 4.
TEST(DigestListingTest, DamagedImageListsWhatReadsAndExitsWith4) {
  const struct {
    const char* name;
    const char* example;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> missing;  // files that get no line
    const char* refusal;               // what standard error says
  } cases[] = {
      {"header checksum",
       "board",
       [](const std::string& image) { FlipByte(image, 0x2D); },
       {},
       "it is damaged: header crc"},
      {"cut inside the last payload",
       "gapped",
       [](const std::string& image) { fs::resize_file(image, 0x240 * 512 + 20000); },
       {"rootfs.img"},
       "cannot be taken apart: the data of rootfs.img runs past the end of the image"},
      // The primary GPT of the packer's image fails its checksum; the
      // backup is read, but -X takes no kit from a damaged image of the
      // packer's.
      {"primary GPT",
       "gpt-board",
       [](const std::string& image) { FlipByte(image, 512 + 60); },
       {},
       "cannot be taken apart: it is damaged: "},
      {"both GPTs",
       "gpt-board",
       [](const std::string& image) {
         FlipByte(image, 512 + 60);
         FlipByte(image, fs::file_size(image) - 512 + 60);
       },
       {"flashdata.bin", "flashboot.bin", "uboot.img", "boot.img", "rootfs.img"},
       "cannot be taken apart: its primary GPT fails its checksum and it has no sound backup GPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (std::string(c.example) == "gapped") {
      WriteGappedBoard(dir.Path().string());
      PackFixed("setting.ini", ".", dir.Path().string());
    } else {
      PackExample(c.example, dir.Path().string());
    }
    const std::string image = dir / "Firmware.img";
    const Outcome sound = Imgweld({"-L", image, "sha256"}, dir.Path().string());
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    c.damage(image);

    const Outcome damaged = Imgweld({"-L", image, "sha256"}, dir.Path().string());
    EXPECT_EQ(damaged.exitCode, 4);
    EXPECT_NE(damaged.err.find("imgweld: " + image + ": "), std::string::npos) << damaged.err;
    EXPECT_NE(damaged.err.find(c.refusal), std::string::npos) << damaged.err;
    std::vector<std::string> expected;
    for (const std::string& line : Lines(sound.out)) {
      const std::string file = line.substr(66);
      if (std::find(c.missing.begin(), c.missing.end(), file) == c.missing.end()) {
        expected.push_back(line);
      }
    }
    EXPECT_EQ(Lines(damaged.out), expected);
  }
}

// Anything but an image has no files to digest: standard output stays
// empty and the line goes to standard error. The mode word takes any case.
TEST(DigestListingTest, AConfigurationOrOtherFileIsRefused) {
  TempDir dir;
  WriteText(dir / "other.bin", std::string(4096, 'x'));
  for (const std::string& file : {SourceDir() + "/examples/board/setting.ini", dir / "other.bin"}) {
    SCOPED_TRACE(file);
    const Outcome listed = Imgweld({"-L", file, "Sha256"}, dir.Path().string());
    EXPECT_EQ(listed.exitCode, 4);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(Lines(listed.err).size(), 1u) << listed.err;
    EXPECT_EQ(listed.err.rfind("imgweld: " + file + ": ", 0), 0u) << listed.err;
  }
}

}  // namespace
}  // namespace imgweld::test
