/*
 * Checks the GPT disk images the packer writes by reading them back with decoders defined here and
 * with real partitioning tools. The decoders are a little-endian field reader, a bitwise CRC-32
 * and a GUID text formatter. GptPackTest writes seeded random input files in SetUp; each test then
 * calls Pack with an INI text built from SystemSection and PartSection, compares the StringOutput
 * log, and decodes Firmware.img with ReadHeader, ReadEntry and the shared checks. The layout
 * throughout is 512-byte sectors, the protective MBR at LBA 0, the header at LBA 1, 128 entries of
 * 128 bytes at LBAs 2 to 33, and payloads from LBA 34. GptExecutable tests run the built
 * executable as separate processes through RunImgweld, for unseeded GUID draws, exit codes, seeded
 * GUIDs and rebuild kits.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/Output.h"
#include "pack/PackFirmware.h"
#include "support/TestSupport.h"

// The partition-table form of the image, read back with a decoder written
// here from the GPT layout (not the packer's encoder) and with real
// partitioning tools.
namespace imgweld::test {
namespace {

// Sector size; every position in this file is an LBA times kSec.
constexpr uint64_t kSec = 512;
// Open-ended layouts write header LBAs measured down from this value, for example a backup LBA of
// kAllOnes - 1.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Matches FILL_BYTE=0xA5 in SystemSection, so every gap the packer pads must hold exactly this
// byte.
constexpr uint8_t kFill = 0xA5;
// 128 entries of 128 bytes give 16384 bytes, which is 32 sectors, so one copy of the array spans
// LBAs 2 to 33.
constexpr size_t kArrayBytes = 128 * 128;
// The MBR sector, the header sector and the 32 array sectors give 1 + 1 + 32 = 34 sectors, which
// is 17408 bytes.
constexpr uint64_t kPayloadStart = 34 * kSec;  // the first byte after the primary array

using Bytes = std::vector<uint8_t>;

// Builds a value from `width` bytes, lowest byte first. For example, bytes 34 12 at width 2 give
// 0x1234. bytes.at throws when the field runs past the image, so a short image fails the test
// instead of reading past the buffer.
uint64_t LeAt(const Bytes& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// Returns true when every byte of [at, at + length) equals value; a zero length gives true. at()
// bounds-checks each byte.
bool AllAre(const Bytes& bytes, size_t at, size_t length, uint8_t value) {
  for (size_t i = at; i < at + length; ++i) {
    if (bytes.at(i) != value) return false;
  }
  return true;
}

// Copies [at, at + length) so that whole regions can be compared with operator== and reported as
// byte vectors.
Bytes Slice(const Bytes& bytes, size_t at, size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// CRC-32 as GPT uses it: reflected polynomial 0xEDB88320, register and
// result inverted, computed bit by bit.
uint32_t RefCrc32(const Bytes& data) {
  uint32_t reg = 0xFFFFFFFF;
  for (uint8_t byte : data) {
    reg ^= byte;
    // Handles one bit per step, low bit first as the reflected form needs. When the dropped bit is
    // 1 the polynomial is XORed in. The checksummed regions are at most 16 KiB, so the slow loop
    // costs nothing.
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return ~reg;
}

// The text form of the 16 GUID bytes at `at`: the first three groups are
// stored little-endian, the last two in text order.
std::string GuidText(const Bytes& bytes, size_t at) {
  // Returns each byte as unsigned so that %02X prints exactly two hex digits.
  const auto b = [&](size_t i) { return static_cast<unsigned>(bytes.at(at + i)); };
  char text[37];
  // Traced with the bytes that the worked example checks: stored 33 22 11 00 55 44 77 66 88 99 AA
  // BB CC DD EE FF prints as 00112233-4455-6677-8899-AABBCCDDEEFF. The 37-byte buffer holds the 36
  // characters plus the terminator.
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b(3), b(2),
                b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11), b(12), b(13), b(14),
                b(15));
  return text;
}

// Byte 7 is the high byte of the third group, because that group is stored little-endian, so its
// top nibble is the version. Of byte 8, only the top bit of the variant is tested, not the second
// bit.
bool IsVersion4(const Bytes& bytes, size_t at) {
  return (bytes.at(at + 7) & 0xF0) == 0x40 && (bytes.at(at + 8) & 0x80) == 0x80;
}

// The decoded fields of one header sector. diskGuidAt keeps a byte position rather than text, so
// callers can test the version bits there as well. marker, backupFlag, partitionCount and the
// payload lengths read by PayloadLength lie past the 92 standard bytes, from byte 108 onward.
struct GptHeaderView {
  std::string signature;
  uint32_t revision, headerSize, headerCrc, reserved;
  uint64_t currentLba, backupLba, firstUsable, lastUsable;
  size_t diskGuidAt;
  uint64_t arrayLba;
  uint32_t entryCount, entrySize, arrayCrc;
  uint16_t marker, backupFlag, partitionCount;
  // Whether the CRC computed here over the first 92 bytes, with the CRC field zeroed, equals
  // headerCrc.
  bool crcMatches;
};

// Decodes the header sector at `lba`, reading each field at its fixed byte offset. The CRC is
// checked over a copy, so the image itself is never changed.
GptHeaderView ReadHeader(const Bytes& image, uint64_t lba) {
  const size_t at = lba * kSec;
  GptHeaderView h{};
  h.signature = std::string(image.begin() + static_cast<std::ptrdiff_t>(at),
                            image.begin() + static_cast<std::ptrdiff_t>(at + 8));
  h.revision = static_cast<uint32_t>(LeAt(image, at + 8, 4));
  h.headerSize = static_cast<uint32_t>(LeAt(image, at + 12, 4));
  h.headerCrc = static_cast<uint32_t>(LeAt(image, at + 16, 4));
  h.reserved = static_cast<uint32_t>(LeAt(image, at + 20, 4));
  h.currentLba = LeAt(image, at + 24, 8);
  h.backupLba = LeAt(image, at + 32, 8);
  h.firstUsable = LeAt(image, at + 40, 8);
  h.lastUsable = LeAt(image, at + 48, 8);
  // The disk GUID occupies bytes 56 to 71. Only its position is stored.
  h.diskGuidAt = at + 56;
  h.arrayLba = LeAt(image, at + 72, 8);
  h.entryCount = static_cast<uint32_t>(LeAt(image, at + 80, 4));
  h.entrySize = static_cast<uint32_t>(LeAt(image, at + 84, 4));
  h.arrayCrc = static_cast<uint32_t>(LeAt(image, at + 88, 4));
  // Bytes 108 to 113 are the packer's own fields. ExpectCommonHeader requires bytes 92 to 107,
  // which lie between the standard header and these fields, to be zero.
  h.marker = static_cast<uint16_t>(LeAt(image, at + 108, 2));
  h.backupFlag = static_cast<uint16_t>(LeAt(image, at + 110, 2));
  h.partitionCount = static_cast<uint16_t>(LeAt(image, at + 112, 2));
  // The CRC always covers a fixed 92 bytes rather than h.headerSize, so a wrong size field cannot
  // move the range that is checked. Bytes 16 to 19 hold the CRC itself and count as zero while it
  // is computed.
  Bytes covered = Slice(image, at, 92);
  for (size_t i = 16; i < 20; ++i) covered[i] = 0;
  h.crcMatches = RefCrc32(covered) == h.headerCrc;
  return h;
}

// The packer stores one 8-byte payload length per partition from byte 114 of the header sector.
// With 49 partitions the last length ends at 114 + 49 * 8 = 506. A 50th would end at 514, past the
// sector, which is why the packer refuses 50 partitions.
uint64_t PayloadLength(const Bytes& image, uint64_t headerLba, size_t index) {
  return LeAt(image, headerLba * kSec + 114 + 8 * index, 8);
}

// The entry layout is: type GUID in bytes 0 to 15, unique GUID in 16 to 31, first and last LBA in
// 32 to 47, attributes in 48 to 55, and the name as 36 UTF-16LE units in 56 to 127.
struct EntryView {
  size_t at;  // byte position of the entry
  std::string typeGuid, uniqueGuid;
  uint64_t firstLba, lastLba, attributes;
  std::vector<uint16_t> name;  // all 36 units
};

EntryView ReadEntry(const Bytes& image, uint64_t arrayLba, size_t index) {
  EntryView e{};
  // Entry i starts 128 * i bytes into the array. For example, entry 1 of the primary array, which
  // starts at LBA 2, sits at 1024 + 128 = 1152.
  e.at = arrayLba * kSec + 128 * index;
  e.typeGuid = GuidText(image, e.at);
  e.uniqueGuid = GuidText(image, e.at + 16);
  e.firstLba = LeAt(image, e.at + 32, 8);
  e.lastLba = LeAt(image, e.at + 40, 8);
  e.attributes = LeAt(image, e.at + 48, 8);
  for (size_t i = 0; i < 36; ++i)
    e.name.push_back(static_cast<uint16_t>(LeAt(image, e.at + 56 + 2 * i, 2)));
  return e;
}

// ASCII names widen to one unit per character, zero after the name.
std::vector<uint16_t> Units(const std::string& name) {
  std::vector<uint16_t> units(36, 0);
  // The cast through uint8_t keeps characters at 0x80 and above from sign-extending. Callers pass
  // names of at most 36 characters.
  for (size_t i = 0; i < name.size(); ++i) units[i] = static_cast<uint8_t>(name[i]);
  return units;
}

// Requires the standard protective MBR: zero boot code, one record of type 0xEE that starts at LBA
// 1, the other three records zero, and the 55 AA signature at 510.
void ExpectProtectiveMbr(const Bytes& image) {
  EXPECT_TRUE(AllAre(image, 0, 446, 0));
  EXPECT_EQ(image.at(446), 0x00);               // status
  EXPECT_TRUE(AllAre(image, 447, 3, 0));        // first CHS
  EXPECT_EQ(image.at(450), 0xEE);               // type
  EXPECT_TRUE(AllAre(image, 451, 3, 0));        // last CHS
  EXPECT_EQ(LeAt(image, 454, 4), 1u);           // first LBA
  // The count is the 32-bit maximum whatever the image size, so the same MBR serves both the
  // padded and the compact layout.
  EXPECT_EQ(LeAt(image, 458, 4), 0xFFFFFFFFu);  // sector count
  EXPECT_TRUE(AllAre(image, 462, 48, 0));       // the other three records
  EXPECT_EQ(image.at(510), 0x55);
  EXPECT_EQ(image.at(511), 0xAA);
}

// Everything of the primary header that does not depend on the disk size.
void ExpectCommonHeader(const Bytes& image, const GptHeaderView& h) {
  EXPECT_EQ(h.signature, "EFI PART");
  EXPECT_EQ(h.revision, 0x00010000u);
  EXPECT_EQ(h.headerSize, 92u);
  EXPECT_TRUE(h.crcMatches);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.currentLba, 1u);
  // The first usable sector is the one right after the primary array.
  EXPECT_EQ(h.firstUsable, 34u);
  EXPECT_TRUE(IsVersion4(image, h.diskGuidAt));
  EXPECT_EQ(h.arrayLba, 2u);
  EXPECT_EQ(h.entryCount, 128u);
  EXPECT_EQ(h.entrySize, 128u);
  // The array CRC covers all 128 slots, empty ones included, which is 16384 bytes.
  EXPECT_EQ(h.arrayCrc, RefCrc32(Slice(image, 2 * kSec, kArrayBytes)));
  EXPECT_TRUE(AllAre(image, kSec + 92, 16, 0));
  // For example, with 2 partitions the lengths end at 512 + 114 + 16 = 642, and bytes 642 to 1023
  // must then be zero.
  const size_t lengthsEnd = kSec + 114 + 8 * size_t{h.partitionCount};
  EXPECT_TRUE(AllAre(image, lengthsEnd, 2 * kSec - lengthsEnd, 0));
  // Slots at and beyond partitionCount must be entirely zero. This ties the entry count to the
  // header's count field.
  for (size_t i = h.partitionCount; i < 128; ++i) {
    EXPECT_TRUE(AllAre(image, 2 * kSec + 128 * i, 128, 0)) << "entry " << i;
  }
}

// The backup at the image's end: the array, then the header that points to
// it, the two LBAs exchanged and its own checksum.
void ExpectBackupAtEnd(const Bytes& image, uint64_t expectedCurrentLba) {
  // The image must hold at least the primary structures, one backup array and the backup header,
  // so the slices below stay inside it.
  ASSERT_GE(image.size(), 34 * kSec + kArrayBytes + kSec);
  // The backup header is the image's last sector, and its array fills the 32 sectors just before
  // it. Both positions come from the file size, not from the LBAs the header states.
  const size_t headerAt = image.size() - kSec;
  const size_t arrayAt = headerAt - kArrayBytes;
  EXPECT_EQ(Slice(image, arrayAt, kArrayBytes), Slice(image, 2 * kSec, kArrayBytes));
  // Read the backup header as a sector of its own.
  Bytes sector = Slice(image, headerAt, kSec);
  const Bytes primary = Slice(image, kSec, kSec);
  // ReadHeader takes an LBA, so the backup sector is placed as sector 1 of a two-sector buffer,
  // where the same offsets apply.
  Bytes one(2 * kSec, 0);
  std::copy(sector.begin(), sector.end(), one.begin() + kSec);
  const GptHeaderView b = ReadHeader(one, 1);
  const GptHeaderView p = ReadHeader(image, 1);
  EXPECT_EQ(b.signature, "EFI PART");
  EXPECT_TRUE(b.crcMatches);
  // The backup's own LBA must be the one the primary header points to and also the one the caller
  // expects, so a mismatch between the two is caught.
  EXPECT_EQ(b.currentLba, p.backupLba);
  EXPECT_EQ(b.currentLba, expectedCurrentLba);
  EXPECT_EQ(b.backupLba, 1u);
  // The backup array starts right after the last usable sector. In the worked example lastUsable
  // is 0x2FFF, so the array starts at 0x3000.
  EXPECT_EQ(b.arrayLba, p.lastUsable + 1);
  EXPECT_EQ(b.arrayCrc, p.arrayCrc);
  // Everything else, the private fields from byte 108 included, is copied.
  for (size_t i = 0; i < kSec; ++i) {
    // The bytes that may differ are 16 to 19 (the CRC), 24 to 39 (current and backup LBA,
    // exchanged) and 72 to 79 (the array LBA). All other bytes, including the lengths from byte
    // 114, must equal the primary's.
    const bool changed = (i >= 16 && i < 20) || (i >= 24 && i < 40) || (i >= 72 && i < 80);
    if (!changed) {
      EXPECT_EQ(sector[i], primary[i]) << "backup header byte " << i;
    }
  }
}

// Builds the [System] section. A Gpt_Enable of "1" selects the compact layout, which the log
// prints as Compact=1. Backup_Partition_Enable switches the backup GPT. FILL_BYTE is kFill.
std::string SystemSection(const std::string& gptEnable, const std::string& backup) {
  // Plain boot block sectors, so the header magic shows where each copy is.
  return "[System]\nFwVersion=1.0\nChip=ZB10\nModel=gpt test\nFILL_BYTE=0xA5\n"
         "Loader_Encrypt=0\nIDB_Boot_Encrypt=0\nGpt_Enable=" +
         gptEnable + "\nBackup_Partition_Enable=" + backup + "\n";
}

// Builds one [UserPartN] section. Offsets and sizes are sector counts, read as hex when they carry
// 0x. File takes a comma-separated list and is left out when empty. Type_Guid names a key of
// [PARTITION_TYPE_GUID]. The tests use flag 0 for a partition with a file, 2 for a filled area
// without one, 4 for a growing one and 1 for an area that is skipped.
std::string PartSection(int number, const std::string& name, const std::string& type,
                        const std::string& offset, const std::string& size, const std::string& flag,
                        const std::string& file, const std::string& typeGuid = "") {
  std::string text = "[UserPart" + std::to_string(number) + "]\nName=" + name + "\nType=" + type +
                     "\nPartOffset=" + offset + "\nPartSize=" + size + "\nFlag=" + flag + "\n";
  if (!typeGuid.empty()) text += "Type_Guid=" + typeGuid + "\n";
  if (!file.empty()) text += "File=" + file + "\n";
  return text;
}

// The bytes of this GUID make the stored byte order visible, as the worked example's byte check
// shows.
const char kRootfsGuidText[] = "00112233-4455-6677-8899-AABBCCDDEEFF";
// Used as a configured type GUID that the section maps to.
const char kLinuxGuidText[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Two partitions, the last at 0x2000 with 0x1000 sectors.
std::string WorkedExample(const std::string& gptEnable) {
  // rootfs takes its type GUID through the section key. boot has no Type_Guid, so its type GUID is
  // drawn. boot's payload is the DDR and loader files joined into a boot block.
  return SystemSection(gptEnable, "1") + "[PARTITION_TYPE_GUID]\nrootfs=" + kRootfsGuidText + "\n" +
         PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
         PartSection(2, "rootfs", "8", "0x2000", "0x1000", "0", "rootfs.img", "rootfs");
}

constexpr size_t kBootBlockBytes = 32 * kSec;  // 4 + 8 (3000-byte DDR) + 20 (9000-byte loader)
constexpr size_t kRootfsBytes = 3000;

// Recognises the start of a boot block copy by its first four bytes. SystemSection's unencrypted
// settings keep those bytes readable.
bool IsBootBlockAt(const Bytes& image, size_t at) { return LeAt(image, at, 4) == 0x0FF0AA55; }

// Each test gets a fresh temporary directory with the same seeded inputs, and writes its output to
// dir_/out.
class GptPackTest : public ::testing::Test {
 protected:
  // The fixed seeds make every input file the same on each run. data.img has 70000 bytes, which is
  // not a whole number of sectors. The output directory must exist before PackFirmware runs.
  void SetUp() override {
    WriteBytes(dir_ / "ddr.bin", RandomBytes(3000, 1));
    WriteBytes(dir_ / "loader.bin", RandomBytes(9000, 2));
    WriteBytes(dir_ / "rootfs.img", RandomBytes(kRootfsBytes, 3));
    WriteBytes(dir_ / "data.img", RandomBytes(70000, 4));
    std::filesystem::create_directory(dir_ / "out");
  }

  // Rewrites setting.ini and clears the log before each run, so a test that packs twice compares
  // only the second run's messages.
  bool Pack(const std::string& config) {
    WriteText(dir_ / "setting.ini", config);
    out_.Clear();
    return PackFirmware(dir_ / "setting.ini", dir_ / "out", out_);
  }
  Bytes Image() const { return ReadBytes(dir_ / "out/Firmware.img"); }
  Bytes File(const std::string& name) const { return ReadBytes(dir_ / name); }
  std::string ImagePath() const { return dir_ / "out/Firmware.img"; }

  TempDir dir_;
  StringOutput out_;
};

// The image size works out as follows. rootfs ends at 0x2FFF, the backup array fills 0x3000 to
// 0x301F, and the backup header is 0x3020, giving 0x3021 sectors.
TEST_F(GptPackTest, PaddedImageWithBackupFollowsTheWorkedExample) {
  ASSERT_TRUE(Pack(WorkedExample("0"))) << out_.Text();
  EXPECT_EQ(out_.Text(),
            "Compact=0,Backup=1\r\n"
            "name=boot, offset=40, size=400, type=2, flag=0\r\n"
            "name=rootfs, offset=2000, size=1000, type=8, flag=0\r\n"
            "writing mbr...\r\n"
            "writing gpt...\r\n"
            "Writing idblock...\r\n"
            "Adding rootfs ...\r\n"
            "writing backup gpt...\r\n"
            "Generating GPT firmware OK.\r\n");
  // A padded GPT image comes without a Firmware.md5 file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/Firmware.md5"));

  const Bytes image = Image();
  ASSERT_EQ(image.size(), 0x3021u * kSec);
  ExpectProtectiveMbr(image);
  const GptHeaderView h = ReadHeader(image, 1);
  ExpectCommonHeader(image, h);
  EXPECT_EQ(h.backupLba, 0x3020u);
  EXPECT_EQ(h.lastUsable, 0x2FFFu);
  // 0xFFFF marks the padded layout; the compact test expects 0xEEEE instead.
  EXPECT_EQ(h.marker, 0xFFFF);
  EXPECT_EQ(h.backupFlag, 1);
  EXPECT_EQ(h.partitionCount, 2);
  // The boot entry records the whole boot block, 32 sectors, not the sizes of its input files.
  EXPECT_EQ(PayloadLength(image, 1, 0), kBootBlockBytes);
  EXPECT_EQ(PayloadLength(image, 1, 1), kRootfsBytes);

  const EntryView boot = ReadEntry(image, 2, 0);
  EXPECT_EQ(boot.firstLba, 0x40u);
  // 0x40 + 0x400 - 1 = 0x43F, so a partition's last LBA is inclusive.
  EXPECT_EQ(boot.lastLba, 0x43Fu);
  EXPECT_EQ(boot.attributes, 0u);
  EXPECT_EQ(boot.name, Units("boot"));
  // The name "boot" is stored as UTF-16LE: each ASCII byte followed by a zero byte.
  EXPECT_EQ(Slice(image, boot.at + 56, 8), (Bytes{0x62, 0, 0x6F, 0, 0x6F, 0, 0x74, 0}));
  // boot has no configured type GUID, so both of its GUIDs are random version-4 values.
  EXPECT_TRUE(IsVersion4(image, boot.at));
  EXPECT_TRUE(IsVersion4(image, boot.at + 16));
  const EntryView rootfs = ReadEntry(image, 2, 1);
  EXPECT_EQ(rootfs.firstLba, 0x2000u);
  EXPECT_EQ(rootfs.lastLba, 0x2FFFu);
  // The first three groups are byte-swapped and the last two are stored as written.
  EXPECT_EQ(Slice(image, rootfs.at, 16), (Bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(rootfs.typeGuid, kRootfsGuidText);
  EXPECT_TRUE(IsVersion4(image, rootfs.at + 16));
  EXPECT_EQ(rootfs.name, Units("rootfs"));

  // Payloads at their sectors, fill bytes between them.
  EXPECT_TRUE(AllAre(image, kPayloadStart, 0x40 * kSec - kPayloadStart, kFill));
  EXPECT_TRUE(IsBootBlockAt(image, 0x40 * kSec));
  // The boot block is written a second time 0x200 sectors after the first.
  EXPECT_TRUE(IsBootBlockAt(image, (0x40 + 0x200) * kSec));  // the copy at the middle
  EXPECT_EQ(Slice(image, 0x2000 * kSec, kRootfsBytes), File("rootfs.img"));
  // Whatever rootfs does not cover of its 0x1000 sectors is filled, so the backup lands at 0x3000.
  EXPECT_TRUE(AllAre(image, 0x2000 * kSec + kRootfsBytes, 0x1000 * kSec - kRootfsBytes, kFill));

  // Backup array at LBA 0x3000, backup header at LBA 0x3020.
  EXPECT_EQ(Slice(image, 0x3000 * kSec, kArrayBytes), Slice(image, 2 * kSec, kArrayBytes));
  ExpectBackupAtEnd(image, 0x3020);
}

// The compact layout writes payloads back to back, drops the backup and the padding, but keeps the
// configured sectors in the table.
TEST_F(GptPackTest, CompactImageFollowsTheWorkedExample) {
  ASSERT_TRUE(Pack(WorkedExample("1"))) << out_.Text();
  EXPECT_EQ(out_.Text(),
            "Compact=1,Backup=1\r\n"
            "name=boot, offset=40, size=400, type=2, flag=0\r\n"
            "name=rootfs, offset=2000, size=1000, type=8, flag=0\r\n"
            "writing mbr...\r\n"
            "writing gpt...\r\n"
            "Writing idblock...\r\n"
            "Adding rootfs ...\r\n"
            "Generating GPT firmware OK.\r\n");

  const Bytes image = Image();
  // Back to back after LBA 34: one boot block, then the payload; no backup.
  ASSERT_EQ(image.size(), kPayloadStart + kBootBlockBytes + kRootfsBytes);
  ExpectProtectiveMbr(image);
  const GptHeaderView h = ReadHeader(image, 1);
  ExpectCommonHeader(image, h);
  // With no real disk end, the header claims the largest disk. The backup is at kAllOnes - 1, and
  // lastUsable is 33 sectors lower, at kAllOnes - 34, leaving room for the array and the header.
  EXPECT_EQ(h.backupLba, 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(h.lastUsable, 0xFFFFFFFFFFFFFFDDu);
  EXPECT_EQ(h.marker, 0xEEEE);
  EXPECT_EQ(h.backupFlag, 1);
  EXPECT_EQ(h.partitionCount, 2);
  EXPECT_EQ(PayloadLength(image, 1, 0), kBootBlockBytes);
  EXPECT_EQ(PayloadLength(image, 1, 1), kRootfsBytes);
  // The entries keep their configured sectors.
  EXPECT_EQ(ReadEntry(image, 2, 0).firstLba, 0x40u);
  EXPECT_EQ(ReadEntry(image, 2, 1).firstLba, 0x2000u);
  EXPECT_EQ(ReadEntry(image, 2, 1).lastLba, 0x2FFFu);
  EXPECT_EQ(ReadEntry(image, 2, 1).typeGuid, kRootfsGuidText);

  EXPECT_TRUE(IsBootBlockAt(image, kPayloadStart));
  EXPECT_EQ(Slice(image, kPayloadStart + kBootBlockBytes, kRootfsBytes), File("rootfs.img"));
}

// A flag-2 area without a file becomes fill up to its configured end: misc ends at 0x100 + 0x20 =
// 0x120. The next payload then starts at that byte, not right after the boot block.
TEST_F(GptPackTest, CompactImageFillsAFillPartitionToItsEnd) {
  ASSERT_TRUE(Pack(SystemSection("1", "0") +
                   PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
                   PartSection(2, "misc", "8", "0x100", "0x20", "2", "") +
                   PartSection(3, "rootfs", "8", "0x2000", "0x1000", "0", "rootfs.img")))
      << out_.Text();
  // With no [PARTITION_TYPE_GUID] section at all, the packer warns first, at the log's start, and
  // still succeeds.
  EXPECT_EQ(out_.Text().find("Packing GPT:failed to get guid of partition type, check section "
                             "PARTITION_TYPE_GUID in the config!\r\n"),
            0u);
  const Bytes image = Image();
  const size_t fillEnd = 0x120 * kSec;
  ASSERT_EQ(image.size(), fillEnd + kRootfsBytes);
  EXPECT_TRUE(IsBootBlockAt(image, kPayloadStart));
  EXPECT_TRUE(AllAre(image, kPayloadStart + kBootBlockBytes,
                     fillEnd - kPayloadStart - kBootBlockBytes, kFill));
  EXPECT_EQ(Slice(image, fillEnd, kRootfsBytes), File("rootfs.img"));
  // The backup flag follows Backup_Partition_Enable, which is 0 here.
  EXPECT_EQ(ReadHeader(image, 1).backupFlag, 0);
  // A fill area records a payload length of 0.
  EXPECT_EQ(PayloadLength(image, 1, 1), 0u);
}

// A flag-4 last partition with size 0 grows. The header claims the largest disk, and the backup
// array and header still follow the last payload directly.
TEST_F(GptPackTest, GrowingLastPartitionLeavesTheDiskOpenAndAppendsTheBackup) {
  ASSERT_TRUE(Pack(SystemSection("0", "1") +
                   PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
                   PartSection(2, "data", "8", "0x800", "0", "4", "data.img")))
      << out_.Text();
  const Bytes image = Image();
  const size_t payloadEnd = 0x800 * kSec + 70000;
  // The backup starts right after the 70000 payload bytes, without rounding up to a sector.
  ASSERT_EQ(image.size(), payloadEnd + kArrayBytes + kSec);
  EXPECT_EQ(Slice(image, 0x800 * kSec, 70000), File("data.img"));
  const GptHeaderView h = ReadHeader(image, 1);
  ExpectCommonHeader(image, h);
  EXPECT_EQ(h.backupLba, kAllOnes - 1);
  EXPECT_EQ(h.lastUsable, kAllOnes - 34);
  // The growing entry ends at lastUsable, kAllOnes - 34.
  EXPECT_EQ(ReadEntry(image, 2, 1).lastLba, 0xFFFFFFFFFFFFFFDDu);
  EXPECT_EQ(PayloadLength(image, 1, 1), 70000u);
  ExpectBackupAtEnd(image, kAllOnes - 1);
}

// Type GUID lookups compare keys and values exactly. "rootfs" misses the key RootFS, " linux"
// misses linux, and only partition c gets the configured GUID. a, b and d get drawn type GUIDs.
// None of these misses produces a warning when the section exists.
TEST_F(GptPackTest, TypeGuidsMatchSectionKeysExactly) {
  const std::string config =
      SystemSection("0", "0") + "[PARTITION_TYPE_GUID]\nRootFS=" + kRootfsGuidText +
      "\nlinux=" + kLinuxGuidText + "\n" +
      PartSection(1, "a", "8", "0x40", "8", "2", "", "rootfs") +  // the key is RootFS
      PartSection(2, "b", "8", "0x48", "8", "2", "", " linux") +  // values are not trimmed
      PartSection(3, "c", "8", "0x50", "8", "2", "", "linux") +
      PartSection(4, "d", "8", "0x58", "8", "2", "");
  ASSERT_TRUE(Pack(config)) << out_.Text();
  EXPECT_EQ(out_.Text().find("Packing GPT:"), std::string::npos);
  const Bytes image = Image();
  std::set<std::string> guids = {GuidText(image, ReadHeader(image, 1).diskGuidAt)};
  for (size_t i = 0; i < 4; ++i) {
    const EntryView entry = ReadEntry(image, 2, i);
    if (i == 2) {
      EXPECT_EQ(entry.typeGuid, kLinuxGuidText);
    } else {
      EXPECT_TRUE(IsVersion4(image, entry.at)) << i;
      guids.insert(entry.typeGuid);
    }
    EXPECT_TRUE(IsVersion4(image, entry.at + 16)) << i;
    guids.insert(entry.uniqueGuid);
  }
  // 1 disk GUID + 3 drawn type GUIDs + 4 unique GUIDs = 8, so no draw repeats.
  EXPECT_EQ(guids.size(), 8u);  // every random GUID is new

  // An empty section is no reason for a warning either.
  ASSERT_TRUE(Pack(SystemSection("0", "0") + "[PARTITION_TYPE_GUID]\n" +
                   PartSection(1, "a", "8", "0x40", "8", "2", "", "rootfs")));
  EXPECT_EQ(out_.Text().find("Packing GPT:"), std::string::npos);
}

// Each partition pN gets a file of N bytes at decimal sector 64 + N. The stored lengths then read
// 1 to 49 in order.
TEST_F(GptPackTest, HeaderHoldsTheLengthsOf49Partitions) {
  std::string config = SystemSection("0", "0");
  for (int i = 1; i <= 49; ++i) {
    const std::string file = "p" + std::to_string(i) + ".bin";
    WriteBytes(dir_ / file, RandomBytes(static_cast<size_t>(i), static_cast<uint32_t>(i)));
    config += PartSection(i, "p" + std::to_string(i), "8", std::to_string(64 + i), "1", "0", file);
  }
  ASSERT_TRUE(Pack(config)) << out_.Text();
  const Bytes image = Image();
  const GptHeaderView h = ReadHeader(image, 1);
  ExpectCommonHeader(image, h);
  EXPECT_EQ(h.partitionCount, 49);
  for (size_t i = 0; i < 49; ++i) EXPECT_EQ(PayloadLength(image, 1, i), i + 1) << i;
  // After 49 lengths, bytes 506 to 511 of the header sector stay zero.
  EXPECT_TRUE(AllAre(image, kSec + 506, 6, 0));
}

// An offset below 64 for the boot block is raised to 64. The entry, the payload and the disk size
// all use the raised value.
TEST_F(GptPackTest, IdBlockBelowSector64IsEnteredWhereItIsWritten) {
  ASSERT_TRUE(Pack(SystemSection("0", "1") +
                   PartSection(1, "boot", "2", "0x20", "0x400", "0", "ddr.bin,loader.bin")))
      << out_.Text();
  const Bytes image = Image();
  const EntryView boot = ReadEntry(image, 2, 0);
  EXPECT_EQ(boot.firstLba, 64u);
  EXPECT_EQ(boot.lastLba, 64u + 0x400 - 1);
  EXPECT_TRUE(IsBootBlockAt(image, 64 * kSec));
  // Sectors 34 to 63, which is 30 sectors, are fill before the raised boot block.
  EXPECT_TRUE(AllAre(image, kPayloadStart, 30 * kSec, kFill));
  // The disk size follows the raised sector too.
  EXPECT_EQ(image.size(), (64u + 0x400 + 33) * kSec);
  EXPECT_EQ(ReadHeader(image, 1).lastUsable, 64u + 0x400 - 1);
  ExpectBackupAtEnd(image, 64 + 0x400 + 32);
}

// The backup follows the last listed partition even when that partition is skipped (flag 1). Its
// area is padded, so the backup still lands where the header says.
TEST_F(GptPackTest, BackupGoesWhereTheHeaderSaysWhenTheLastPartitionIsSkipped) {
  ASSERT_TRUE(Pack(SystemSection("0", "1") +
                   PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
                   PartSection(2, "rootfs", "8", "0x800", "0x100", "0", "rootfs.img") +
                   PartSection(3, "spare", "8", "0x1000", "0x200", "1", "")))
      << out_.Text();
  const Bytes image = Image();
  // spare ends at 0x11FF, so the backup array starts at 0x1200 and the header is the 33rd sector
  // from there.
  const uint64_t diskEnd = 0x1200 + 33;
  ASSERT_EQ(image.size(), diskEnd * kSec);
  EXPECT_EQ(ReadHeader(image, 1).backupLba, diskEnd - 1);
  // From rootfs's end at 0x900 through spare's whole area, every byte is fill.
  EXPECT_TRUE(AllAre(image, 0x900 * kSec, (0x1200 - 0x900) * kSec, kFill));
  EXPECT_EQ(Slice(image, (diskEnd - 33) * kSec, kArrayBytes), Slice(image, 2 * kSec, kArrayBytes));
  ExpectBackupAtEnd(image, diskEnd - 1);
}

// Without a backup, the image ends with the last written payload at 0x140 sectors. The header
// still points its backup LBA 32 sectors past far's end, at 0x7FFFF0 + 0x100 + 32.
TEST_F(GptPackTest, WithoutBackupADistantLastPartitionOnlySetsTheHeader) {
  ASSERT_TRUE(Pack(SystemSection("0", "0") +
                   PartSection(1, "rootfs", "8", "0x40", "0x100", "0", "rootfs.img") +
                   PartSection(2, "far", "8", "0x7FFFF0", "0x100", "1", "")))
      << out_.Text();
  const Bytes image = Image();
  EXPECT_EQ(image.size(), 0x140 * kSec);
  EXPECT_EQ(ReadHeader(image, 1).backupLba, 0x7FFFF0u + 0x100 + 32);
  EXPECT_EQ(out_.Text().find("writing backup gpt"), std::string::npos);
}

// Each case must fail with its own message and with exactly one "Packing Error:". The run must
// stop before the MBR is written and must never report OK.
TEST_F(GptPackTest, RefusesConfigurationsThatWouldBreakTheImage) {
  std::string fifty = SystemSection("0", "0");
  for (int i = 1; i <= 50; ++i) {
    fifty += PartSection(i, "p" + std::to_string(i), "8", std::to_string(64 + i), "1", "2", "");
  }
  // Two overlapping areas whose payloads (sparse files) together pass 4 GiB
  // once the compact layout puts them one after the other.
  for (const char* name : {"big1.img", "big2.img"}) {
    // Sparse files: 0x90000000 bytes each, together 0x120000000, which is past 0x100000000 bytes,
    // that is 4 GiB.
    WriteBytes(dir_ / name, {});
    std::filesystem::resize_file(dir_ / name, 0x90000000ull);
  }
  const std::string guidSection =
      "[PARTITION_TYPE_GUID]\nlinux= " + std::string(kLinuxGuidText) + "\nshort=0FC63DAF\n";
  const struct {
    const char* what;
    std::string config;
    std::string message;
  } cases[] = {
      {"50 partitions", fifty,
       "Packing Error:too many partitions, 50 found, the GPT header holds at most 49!\r\n"},
      {"blank before a GUID",
       SystemSection("0", "0") + guidSection +
           PartSection(1, "a", "8", "0x40", "8", "0", "rootfs.img", "linux"),
       "Packing Error:linux in section PARTITION_TYPE_GUID is not a GUID of the form "
       "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX!\r\n"},
      {"short GUID",
       SystemSection("1", "0") + guidSection +
           PartSection(1, "a", "8", "0x40", "8", "0", "rootfs.img") +
           PartSection(2, "b", "8", "0x48", "8", "0", "rootfs.img", "short"),
       "Packing Error:short in section PARTITION_TYPE_GUID is not a GUID of the form "
       "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX!\r\n"},
      {"payload inside the table",
       SystemSection("0", "0") + PartSection(1, "low", "8", "0x10", "0x10", "0", "rootfs.img"),
       "Packing Error:partition low at sectors 10-1f overlaps the protective MBR and partition "
       "table at sectors 0-21!\r\n"},
      {"earlier partition under the backup",
       SystemSection("0", "1") +
           PartSection(1, "rootfs", "8", "0x2000", "0x1000", "0", "rootfs.img") +
           PartSection(2, "tail", "8", "0x100", "0x100", "2", ""),
       "Packing Error:partition rootfs ends past sector 1ff, the last one before the backup "
       "GPT!\r\n"},
      {"growing payload under the backup",
       SystemSection("0", "1") + PartSection(1, "data", "8", "0x40", "1", "4", "data.img") +
           PartSection(2, "tail", "8", "0x22", "0x10", "2", ""),
       "Packing Error:partition data ends past sector 31, the last one before the backup "
       "GPT!\r\n"},
      {"backup beyond 4 GiB",
       SystemSection("0", "1") + PartSection(1, "rootfs", "8", "0x40", "0x100", "0", "rootfs.img") +
           PartSection(2, "far", "8", "0x7FFFF0", "0x100", "1", ""),
       "Packing Error:" + ImagePath() + " does not fit below 4 GiB!\r\n"},
      {"compact payloads beyond 4 GiB",
       SystemSection("1", "0") + PartSection(1, "big1", "8", "0x40", "0x7FFF00", "0", "big1.img") +
           PartSection(2, "big2", "8", "0x40", "0x7FFF00", "0", "big2.img"),
       "Packing Error:" + ImagePath() + " does not fit below 4 GiB!\r\n"},
      {"compact fill behind the data",
       SystemSection("1", "0") +
           PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
           PartSection(2, "misc", "8", "0x30", "0x10", "2", "") +
           PartSection(3, "rootfs", "8", "0x2000", "0x1000", "0", "rootfs.img"),
       "Packing Error:partition misc ends before the data written ahead of it in the compact "
       "image!\r\n"},
  };
  // The messages are compared per case; the single "Packing Error:" check also rules out follow-up
  // errors after the first.
  for (const auto& c : cases) {
    EXPECT_FALSE(Pack(c.config)) << c.what;
    const std::string& text = out_.Text();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("Packing Error:"), text.rfind("Packing Error:")) << c.what << "\n" << text;
    EXPECT_EQ(text.find("writing mbr"), std::string::npos) << c.what;
    EXPECT_EQ(text.find("OK."), std::string::npos) << c.what;
  }
}

// The image is opened before the partition list is read: a list that cannot
// be read leaves nothing behind, and an image that cannot be opened stops the
// run before the list is looked at.
TEST_F(GptPackTest, OpeningAndListFailuresStopBeforeTheMbr) {
  // Without rootfs.img, reading the list fails after boot is printed, and no image file is left.
  std::filesystem::remove(dir_ / "rootfs.img");
  EXPECT_FALSE(Pack(WorkedExample("0")));
  EXPECT_EQ(out_.Text(),
            "Compact=0,Backup=1\r\n"
            "name=boot, offset=40, size=400, type=2, flag=0\r\n"
            "Packing Error:Getting UserPart failed!\r\n");
  EXPECT_FALSE(std::filesystem::exists(ImagePath()));

  // A directory under the image name makes opening fail. 21 is EISDIR, the errno Linux gives for
  // opening a directory to write. The log stops before the first name= line, which shows that the
  // image is opened before the list is read.
  std::filesystem::create_directory(ImagePath());
  EXPECT_FALSE(Pack(WorkedExample("1")));
  EXPECT_EQ(out_.Text(),
            "Compact=1,Backup=1\r\nPacking Error:Opening " + ImagePath() + " failed, err=21!\r\n");
}

TEST_F(GptPackTest, ALinkUnderTheImageNameIsReplacedNotWrittenThrough) {
  // If the packer followed a link at the image path, this file's text would be overwritten.
  const std::string victim = dir_ / "victim";
  WriteText(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), ImagePath().c_str()), 0);
  ASSERT_TRUE(Pack(WorkedExample("0"))) << out_.Text();
  EXPECT_EQ(ReadText(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(ImagePath()));
  // A regular file of the full padded size, 0x3021 sectors, replaces the link.
  EXPECT_EQ(std::filesystem::file_size(ImagePath()), 0x3021u * 512);
}

// --- Real tools as independent readers, and the executable itself. ---

std::string Tool(const std::string& command) {
  // The partitioning tools live in the system directories.
  return "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " 2>&1";
}

// Runs a command through the shell with the sbin directories added to PATH and stderr merged into
// the output.
RunResult RunTool(const std::string& command) { return RunShell(Tool(command)); }

// Single quotes keep a temporary path as one shell word.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

// command -v exits 0 only when the tool can be found on the extended PATH.
void ExpectToolPresent(const std::string& name) {
  ASSERT_EQ(RunTool("command -v " + name).exitCode, 0)
      << name << " is missing; scripts/install-test-deps installs it";
}

// sgdisk -v must exit 0 and report "No problems found."; the capital-P search for "Problem" does
// not match that lowercase phrase. No other problem or warning line may appear.
void ExpectSgdiskVerifies(const std::string& path) {
  ExpectToolPresent("sgdisk");
  const RunResult verify = RunTool("sgdisk -v " + Quote(path));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_NE(verify.output.find("No problems found."), std::string::npos) << verify.output;
  EXPECT_EQ(verify.output.find("Problem"), std::string::npos) << verify.output;
  EXPECT_EQ(verify.output.find("Warning"), std::string::npos) << verify.output;
}

// One row of what the tools must report for a partition, with first and last as inclusive sectors.
struct ExpectedPartition {
  std::string name;
  uint64_t first, last;
  std::string typeGuid;  // empty: random, taken from the image's own bytes
};

// The text that follows `prefix` in `text`, up to the first of `stops`.
std::string After(const std::string& text, const std::string& prefix, const std::string& stops) {
  const size_t start = text.find(prefix);
  if (start == std::string::npos) return "<none>";
  const size_t from = start + prefix.size();
  const size_t end = text.find_first_of(stops, from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}
// Reads a string value in sfdisk's "key": "value" spacing.
std::string JsonText(const std::string& json, const std::string& key) {
  return After(json, "\"" + key + "\": \"", "\"");
}
// Reads a bare number, which ends at a comma, space, newline or closing brace.
std::string JsonNumber(const std::string& json, const std::string& key) {
  return After(json, "\"" + key + "\": ", ", \n}");
}

// Five partitions of every kind: a boot block with a configured type, a plain file, a filled area,
// a configured linux type and a skipped last area. sgdisk, sfdisk and parted must each read them
// back as configured.
TEST_F(GptPackTest, RealToolsReadThePaddedImageAsConfigured) {
  const std::string loaderGuid = "A60B0000-1C2D-4E5F-9A0B-1C2D3E4F5A6B";
  WriteBytes(dir_ / "uboot.img", RandomBytes(8192, 5));
  ASSERT_TRUE(
      Pack(SystemSection("0", "1") + "[PARTITION_TYPE_GUID]\nlinux=" + kLinuxGuidText +
           "\nloader=" + loaderGuid + "\n" +
           PartSection(1, "IDBlock", "2", "0x40", "0x80", "0", "ddr.bin,loader.bin", "loader") +
           PartSection(2, "uboot", "8", "0xC0", "0x40", "0", "uboot.img") +
           PartSection(3, "misc", "8", "0x100", "0x20", "2", "", "linux") +
           PartSection(4, "rootfs", "8", "0x120", "0x60", "0", "rootfs.img", "linux") +
           PartSection(5, "spare", "8", "0x180", "0x80", "1", "")))
      << out_.Text();
  const std::vector<ExpectedPartition> expected = {{"IDBlock", 0x40, 0xBF, loaderGuid},
                                                   {"uboot", 0xC0, 0xFF, ""},
                                                   {"misc", 0x100, 0x11F, kLinuxGuidText},
                                                   {"rootfs", 0x120, 0x17F, kLinuxGuidText},
                                                   {"spare", 0x180, 0x1FF, ""}};
  const std::string path = ImagePath();
  const Bytes image = Image();
  // spare ends at 0x1FF, and the backup adds 33 sectors.
  ASSERT_EQ(image.size(), (0x200u + 33) * kSec);

  ExpectSgdiskVerifies(path);

  ExpectToolPresent("sfdisk");
  const RunResult json = RunTool("sfdisk --json " + Quote(path));
  ASSERT_EQ(json.exitCode, 0) << json.output;
  EXPECT_EQ(JsonText(json.output, "id"), GuidText(image, ReadHeader(image, 1).diskGuidAt));
  // sfdisk's lastlba is the header's last usable sector, 0x1FF.
  EXPECT_EQ(JsonNumber(json.output, "lastlba"), std::to_string(0x1FF));
  std::vector<std::string> objects;
  // Cuts the JSON into one chunk per partition, from each "node" key to the next, so each field is
  // looked up within its own partition.
  for (size_t at = json.output.find("\"node\""); at != std::string::npos;) {
    const size_t next = json.output.find("\"node\"", at + 1);
    objects.push_back(
        json.output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(objects.size(), expected.size()) << json.output;

  ExpectToolPresent("parted");
  const RunResult parted = RunTool("parted -s -m " + Quote(path) + " unit s print");
  ASSERT_EQ(parted.exitCode, 0) << parted.output;

  for (size_t i = 0; i < expected.size(); ++i) {
    const ExpectedPartition& p = expected[i];
    const EntryView entry = ReadEntry(image, 2, i);
    // An empty expected type means the drawn GUID read from the image, so the tools are compared
    // with the bytes rather than with a fixed text.
    const std::string type = p.typeGuid.empty() ? entry.typeGuid : p.typeGuid;
    EXPECT_EQ(entry.typeGuid, type) << p.name;
    const std::string number = std::to_string(i + 1);

    const RunResult info = RunTool("sgdisk -i " + number + " " + Quote(path));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(After(info.output, "Partition GUID code: ", " \n"), type) << info.output;
    EXPECT_EQ(After(info.output, "Partition unique GUID: ", " \n"), entry.uniqueGuid);
    EXPECT_EQ(After(info.output, "First sector: ", " \n"), std::to_string(p.first));
    EXPECT_EQ(After(info.output, "Last sector: ", " \n"), std::to_string(p.last));
    EXPECT_EQ(After(info.output, "Partition name: '", "'"), p.name);

    const std::string& object = objects[i];
    EXPECT_EQ(JsonNumber(object, "start"), std::to_string(p.first)) << object;
    EXPECT_EQ(JsonNumber(object, "size"), std::to_string(p.last - p.first + 1)) << object;
    EXPECT_EQ(JsonText(object, "type"), type) << object;
    EXPECT_EQ(JsonText(object, "uuid"), entry.uniqueGuid) << object;
    EXPECT_EQ(JsonText(object, "name"), p.name) << object;

    // parted's machine-readable line is number:start:end:size with s suffixes, then an empty file
    // system field, the name, and empty flags before the closing semicolon.
    const std::string line = number + ":" + std::to_string(p.first) +
                             "s:" + std::to_string(p.last) +
                             "s:" + std::to_string(p.last - p.first + 1) + "s::" + p.name + ":;";
    EXPECT_NE(parted.output.find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                         << parted.output;
  }
}

// Only the last partition runs to the last usable sector when it grows; an
// earlier one with the grow flag keeps its configured size, in the table
// and as sgdisk reads it.
TEST_F(GptPackTest, OnlyTheLastGrowingPartitionRunsToTheLastUsableSector) {
  // All three growing partitions share one 70000-byte file. Only the last, whose size is 0, is
  // stretched.
  ASSERT_TRUE(Pack(SystemSection("0", "0") +
                   PartSection(1, "boot", "2", "0x40", "0x400", "0", "ddr.bin,loader.bin") +
                   PartSection(2, "early", "8", "0x800", "0x100", "4", "data.img") +
                   PartSection(3, "middle", "8", "0xC00", "0x100", "4", "data.img") +
                   PartSection(4, "last", "8", "0x1000", "0", "4", "data.img")))
      << out_.Text();
  const Bytes image = Image();
  const uint64_t lastUsable = ReadHeader(image, 1).lastUsable;
  EXPECT_EQ(lastUsable, kAllOnes - 34);
  const struct {
    const char* name;
    uint64_t first, last;
  } expected[] = {{"early", 0x800, 0x8FF}, {"middle", 0xC00, 0xCFF}, {"last", 0x1000, lastUsable}};
  ExpectToolPresent("sgdisk");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    // Entry index i + 1 and sgdisk partition number i + 2 both skip boot, which is entry 0 and
    // partition 1.
    const EntryView entry = ReadEntry(image, 2, i + 1);
    EXPECT_EQ(entry.name, Units(expected[i].name));
    EXPECT_EQ(entry.firstLba, expected[i].first);
    EXPECT_EQ(entry.lastLba, expected[i].last);
    const RunResult info = RunTool("sgdisk -i " + std::to_string(i + 2) + " " + Quote(ImagePath()));
    EXPECT_EQ(After(info.output, "Partition name: '", "'"), expected[i].name) << info.output;
    EXPECT_EQ(After(info.output, "Last sector: ", " \n"), std::to_string(expected[i].last))
        << info.output;
  }
}

// Two separate processes with the same config must give byte-identical images, because both draw
// from the same unseeded generator.
TEST(GptExecutable, SameConfigurationGivesTheSameGuidsOnEveryRun) {
  TempDir dir;
  WriteBytes(dir / "ddr.bin", RandomBytes(3000, 1));
  WriteBytes(dir / "loader.bin", RandomBytes(9000, 2));
  WriteBytes(dir / "rootfs.img", RandomBytes(kRootfsBytes, 3));
  WriteText(dir / "setting.ini", WorkedExample("0"));
  std::filesystem::create_directory(dir / "first");
  std::filesystem::create_directory(dir / "second");
  // Separate processes: each starts the unseeded generator afresh.
  const RunResult first = RunImgweld({"-P", dir / "setting.ini", dir / "first"});
  // Each run has its own output directory, so the second run cannot see or reuse the first image.
  const RunResult second = RunImgweld({"-P", dir / "setting.ini", dir / "second"});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(first.output, second.output);
  const Bytes a = ReadBytes(dir / "first/Firmware.img");
  const Bytes b = ReadBytes(dir / "second/Firmware.img");
  ASSERT_EQ(a.size(), 0x3021u * kSec);
  EXPECT_EQ(a, b);
  const GptHeaderView h = ReadHeader(a, 1);
  std::set<std::string> random = {GuidText(a, h.diskGuidAt), ReadEntry(a, 2, 0).typeGuid,
                                  ReadEntry(a, 2, 0).uniqueGuid, ReadEntry(a, 2, 1).uniqueGuid};
  // The four drawn GUIDs differ from each other within one image.
  EXPECT_EQ(random.size(), 4u);

  // An unseeded generator starts as if seeded with 1. Drawn in order: the
  // disk GUID, then the random boot partition's unique and type GUIDs, then
  // the configured rootfs partition's unique GUID.
  std::srand(1);
  // Draws a GUID the way the packer does: each of the 16 bytes comes from its own rand() call,
  // shifted right by 24, 16, 8, then 0, repeating every four bytes (byte 4 shifts by 24 again).
  // The cast keeps the low eight bits. The version nibble 4 and the variant bit are then forced.
  const auto next = [] {
    Bytes guid(16);
    for (size_t i = 0; i < 16; ++i)
      guid[i] = static_cast<uint8_t>(std::rand() >> (24 - 8 * (i % 4)));
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] |= 0x80;
    return GuidText(guid, 0);
  };
  // The order of the four next() calls must follow the packer's draw order. The boot unique GUID
  // comes before its type GUID.
  EXPECT_EQ(GuidText(a, h.diskGuidAt), next());
  EXPECT_EQ(ReadEntry(a, 2, 0).uniqueGuid, next());
  EXPECT_EQ(ReadEntry(a, 2, 0).typeGuid, next());
  EXPECT_EQ(ReadEntry(a, 2, 1).uniqueGuid, next());
}

// Packs the example board shipped with the sources, then checks the result with sgdisk.
TEST(GptExecutable, PacksTheExampleBoardIntoAVerifiedDisk) {
  TempDir dir;
  const std::string config = SourceDir() + "/examples/gpt-board/setting.ini";
  const RunResult run = RunImgweld({"-P", config, dir.Path().string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("writing backup gpt...\r\nGenerating GPT firmware OK.\r\n"),
            std::string::npos)
      << run.output;
  const std::string path = dir / "Firmware.img";
  ExpectSgdiskVerifies(path);
  const RunResult print = RunTool("sgdisk -p " + Quote(path));
  // Partition 5 must span sectors 384 to 511, that is 0x180 to 0x1FF.
  EXPECT_NE(print.output.find("   5             384             511"), std::string::npos)
      << print.output;
}

// Opt-in GUIDs replace the drawn disk GUID and unique partition GUIDs, and
// real tools read them back; the other GUIDs stay what they would have been.
TEST(GptExecutable, ConfiguredDiskAndPartitionGuidsAreWhatSgdiskReads) {
  // Disk_Guid and Unique_Guid replace the drawn values. The remaining GUIDs must match those of a
  // run without the keys.
  ExpectToolPresent("sgdisk");
  TempDir dir;
  const std::string disk = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
  const std::string unique = "01234567-89AB-4CDE-8F01-23456789ABCD";
  const std::string base = "[System]\nGpt_Enable=0\nBackup_Partition_Enable=1\n" +
                           PartSection(1, "a", "8", "0x40", "8", "2", "") +
                           PartSection(2, "b", "8", "0x48", "8", "2", "");
  WriteText(dir / "plain.ini", base);
  WriteText(dir / "set.ini",
            "[System]\nDisk_Guid=" + disk + "\n" + base.substr(9) + "Unique_Guid=" + unique + "\n");
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directories(dir / "set");
  ASSERT_EQ(RunImgweld({"-P", dir / "plain.ini", dir / "plain"}).exitCode, 0);
  const RunResult run = RunImgweld({"-P", dir / "set.ini", dir / "set"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string path = dir / "set/Firmware.img";
  ExpectSgdiskVerifies(path);
  EXPECT_NE(RunTool("sgdisk -p " + Quote(path)).output.find("Disk identifier (GUID): " + disk),
            std::string::npos);
  EXPECT_NE(RunTool("sgdisk -i 2 " + Quote(path)).output.find("Partition unique GUID: " + unique),
            std::string::npos);
  const Bytes plain = ReadBytes(dir / "plain/Firmware.img");
  const Bytes set = ReadBytes(path);
  // Partition 1's unique GUID and partition 2's type GUID equal the plain run's, so the configured
  // values do not shift the order of the other draws.
  EXPECT_EQ(ReadEntry(set, 2, 0).uniqueGuid, ReadEntry(plain, 2, 0).uniqueGuid);
  EXPECT_EQ(ReadEntry(set, 2, 1).typeGuid, ReadEntry(plain, 2, 1).typeGuid);
  EXPECT_NE(ReadEntry(set, 2, 1).uniqueGuid, ReadEntry(plain, 2, 1).uniqueGuid);

  // Twelve hex digits are not a GUID; the packer refuses with exit code 3 and writes nothing, not
  // even the MBR.
  WriteText(dir / "bad.ini", base + "Unique_Guid=0123456789AB\n");
  const RunResult bad = RunImgweld({"-P", dir / "bad.ini", dir / "set"});
  EXPECT_EQ(bad.exitCode, 3);
  EXPECT_NE(bad.output.find("Packing Error:Unique_Guid in section UserPart2 is not a GUID of the "
                            "form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX!\r\n"),
            std::string::npos)
      << bad.output;
  EXPECT_EQ(bad.output.find("writing mbr"), std::string::npos) << bad.output;
}

// Guid_Seed: every GUID no key sets is the name-based (MD5, version 3)
// GUID of the seed and its place, in the name space the packer fixes. The
// expected texts were computed apart from the packer, as RFC 9562 defines
// them: MD5 over 05A64AB3-1B79-44B5-9D5C-CB518686E7CF and "<seed>\0<place>".
TEST(GptExecutable, GuidSeedDerivesEveryGuidNoKeySets) {
  // Each image packed here goes through the executable, so every run starts with the generator's
  // default state.
  ExpectToolPresent("sgdisk");
  TempDir dir;
  const std::string linuxType = kLinuxGuidText;
  const std::string disk = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
  const std::string unique = "01234567-89AB-4CDE-8F01-23456789ABCD";
  // Partition 1 has a type GUID; 2 and 3 have none.
  const auto config = [&](const std::string& system, const std::string& lastPart) {
    // Partition 1 takes its type from the section, while 2 and 3 have none. lastPart is appended
    // after UserPart3 and so applies to it.
    return SystemSection("0", "1") + system + "[PARTITION_TYPE_GUID]\nlinux=" + linuxType + "\n" +
           PartSection(1, "a", "8", "0x40", "8", "2", "", "linux") +
           PartSection(2, "b", "8", "0x48", "8", "2", "") +
           PartSection(3, "c", "8", "0x50", "8", "2", "") + lastPart;
  };
  // Each name gets its own .ini file and output directory; the returned bytes are the packed
  // image.
  const auto pack = [&](const std::string& name, const std::string& text) {
    WriteText(dir / (name + ".ini"), text);
    std::filesystem::create_directories(dir / name);
    const RunResult run = RunImgweld({"-P", dir / (name + ".ini"), dir / name});
    EXPECT_EQ(run.exitCode, 0) << name << run.output;
    return ReadBytes(dir / (name + "/Firmware.img"));
  };
  const Bytes plain = pack("plain", config("", ""));
  const Bytes empty = pack("empty", config("Guid_Seed=\n", ""));
  const Bytes a = pack("a", config("Guid_Seed=board-a\n", ""));
  const Bytes again = pack("again", config("Guid_Seed=board-a\n", ""));
  const Bytes b = pack("b", config("Guid_Seed=board-b\n", ""));
  const Bytes keyed = pack("keyed", config("Guid_Seed=board-a\nDisk_Guid=" + disk + "\n",
                                           "Unique_Guid=" + unique + "\n"));
  // Setting Guid_Seed to nothing is the same as leaving it out.
  EXPECT_EQ(empty, plain);  // an empty seed is no seed: the drawn GUIDs
  EXPECT_EQ(again, a);
  // The disk GUID position is the same in every image, because the header is always at LBA 1.
  const size_t diskAt = ReadHeader(a, 1).diskGuidAt;

  // The seeded GUIDs of one disk: its own, each unique GUID, the untyped
  // partitions' type GUIDs.
  const auto seeded = [&](const Bytes& image) {
    // The six seeded positions: the disk GUID, the three unique GUIDs at entry offset 16, and the
    // type GUIDs of the untyped partitions 2 and 3.
    std::vector<size_t> at = {diskAt};
    for (size_t i = 0; i < 3; ++i) at.push_back(ReadEntry(image, 2, i).at + 16);
    for (size_t i = 1; i < 3; ++i) at.push_back(ReadEntry(image, 2, i).at);
    return at;
  };
  for (const Bytes* image : {&a, &b}) {
    std::set<std::string> texts;
    for (const size_t at : seeded(*image)) {
      // In a version-3 name-based GUID, the top nibble of stored byte 7 is 3 and the top two bits
      // of byte 8 are 10.
      EXPECT_EQ(image->at(at + 7) & 0xF0, 0x30) << GuidText(*image, at);  // version 3
      EXPECT_EQ(image->at(at + 8) & 0xC0, 0x80) << GuidText(*image, at);  // variant 10
      texts.insert(GuidText(*image, at));
    }
    EXPECT_EQ(texts.size(), 6u);
    EXPECT_EQ(ReadEntry(*image, 2, 0).typeGuid, linuxType);
  }
  EXPECT_EQ(GuidText(a, diskAt), "A626E82B-6CB9-32E4-884A-1040C1F0C228");
  EXPECT_EQ(GuidText(b, diskAt), "53C91677-F6BE-3DF3-9DEC-7EA17BE76CE6");
  // Each seeded GUID changes with the seed and differs from the drawn one at the same position.
  for (const size_t at : seeded(a)) {
    EXPECT_NE(GuidText(a, at), GuidText(b, at)) << at;
    EXPECT_NE(GuidText(a, at), GuidText(plain, at)) << at;
  }

  const std::string path = dir / "a/Firmware.img";
  ExpectSgdiskVerifies(path);
  EXPECT_NE(RunTool("sgdisk -p " + Quote(path))
                .output.find("Disk identifier (GUID): A626E82B-6CB9-32E4-884A-1040C1F0C228"),
            std::string::npos);
  EXPECT_EQ(After(RunTool("sgdisk -i 1 " + Quote(path)).output, "Partition unique GUID: ", "\n"),
            "8C672941-C406-3647-9776-F9B142363DB4");
  EXPECT_EQ(After(RunTool("sgdisk -i 2 " + Quote(path)).output, "Partition GUID code: ", " \n"),
            "5EBBD286-476C-3869-871D-00CB5FEBC456");

  // Keys win over the seed, and the seed still sets the rest.
  EXPECT_EQ(GuidText(keyed, diskAt), disk);
  // Partition 3's unique GUID comes from its key, while its type GUID and the other partitions'
  // unique GUIDs stay seeded as in image a.
  EXPECT_EQ(ReadEntry(keyed, 2, 2).uniqueGuid, unique);
  EXPECT_EQ(ReadEntry(keyed, 2, 2).typeGuid, ReadEntry(a, 2, 2).typeGuid);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(ReadEntry(keyed, 2, i).uniqueGuid, ReadEntry(a, 2, i).uniqueGuid);

  // A kit carries the seeded GUIDs as keys: -X succeeds only when its kit
  // packs the same bytes, and packing the kit gives them back.
  std::filesystem::create_directories(dir / "kit");
  // -X writes a rebuild kit for an existing image. Packing the kit's setting.ini must give back
  // image a byte for byte.
  const RunResult kit = RunImgweld({"-X", path, dir / "kit"});
  ASSERT_EQ(kit.exitCode, 0) << kit.output;
  std::filesystem::create_directories(dir / "rebuilt");
  ASSERT_EQ(RunImgweld({"-P", dir / "kit/setting.ini", dir / "rebuilt"}).exitCode, 0);
  EXPECT_EQ(ReadBytes(dir / "rebuilt/Firmware.img"), a);
}

// The README's flashing example: with FILL_BYTE=0 the fill areas stay
// holes, bmaptool maps only the written blocks, and its copy is the image.
TEST(GptExecutable, BmaptoolCopiesAPartitionTableImage) {
  // bmaptool is optional, so its absence skips this case rather than failing it.
  if (RunTool("command -v bmaptool").exitCode != 0) GTEST_SKIP() << "bmaptool is not installed";
  TempDir dir;
  std::filesystem::copy(SourceDir() + "/examples/gpt-board", dir / "board");
  const std::string config = ReadText(dir / "board/setting.ini");
  const size_t fill = config.find("FILL_BYTE=0xFF\n");
  ASSERT_NE(fill, std::string::npos);
  // 14 is the length of "FILL_BYTE=0xFF" without its newline, so the newline stays and the line
  // becomes FILL_BYTE=0.
  WriteText(dir / "board/setting.ini", std::string(config).replace(fill, 14, "FILL_BYTE=0"));
  const RunResult run = RunImgweld({"-P", dir / "board/setting.ini", dir.Path().string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string image = dir / "Firmware.img";
  const std::string bmap = dir / "Firmware.bmap";
  const std::string copy = dir / "device.img";
  const RunResult created = RunTool("bmaptool create -o " + Quote(bmap) + " " + Quote(image));
  ASSERT_EQ(created.exitCode, 0) << created.output;
  // The counts are the elements' values; the map's comments name them too.
  const std::string map = ReadText(bmap);
  // Reads the number between <tag> and </ in the map. A tag that is not found counts as 0.
  const auto count = [&](const std::string& tag) {
    std::smatch match;
    const bool found = std::regex_search(map, match, std::regex("<" + tag + "> *([0-9]+) *</"));
    return found ? std::stoul(match[1]) : 0;
  };
  EXPECT_GT(count("MappedBlocksCount"), 0u) << map;
  // Fewer mapped blocks than total blocks shows that the zero fill stayed holes rather than
  // written blocks.
  EXPECT_LT(count("MappedBlocksCount"), count("BlocksCount")) << map;
  const RunResult copied =
      RunTool("bmaptool copy --bmap " + Quote(bmap) + " " + Quote(image) + " " + Quote(copy));
  ASSERT_EQ(copied.exitCode, 0) << copied.output;
  // The copy made from only the mapped blocks equals the image, so the holes read back as the
  // zeros the fill asked for.
  EXPECT_EQ(ReadBytes(copy), ReadBytes(image));
  ExpectSgdiskVerifies(copy);
}

TEST(GptExecutable, RefusalsEndWithExitCode3) {
  TempDir dir;
  // 1234 is not a GUID, so the type lookup for partition a is refused.
  WriteText(dir / "setting.ini", SystemSection("0", "0") + "[PARTITION_TYPE_GUID]\nbad=1234\n" +
                                     PartSection(1, "a", "8", "0x40", "8", "2", "", "bad"));
  const RunResult run = RunImgweld({"-P", dir / "setting.ini", dir.Path().string()});
  EXPECT_EQ(run.exitCode, 3) << run.output;
  EXPECT_NE(run.output.find("Packing Error:bad in section PARTITION_TYPE_GUID"), std::string::npos)
      << run.output;
}

// The opt-in Attributes key lands in bytes 48..55 of the partition's entry
// in both layouts, as real tools read them; a value that is no 64-bit
// number is refused before anything is written.
TEST(GptExecutable, PartitionAttributesAreWrittenIntoTheEntries) {
  // Cases pair each layout with a value and the flag names sfdisk prints. Layout "0" is padded and
  // is also read by sgdisk and sfdisk. Layout "1" is compact and is checked only in the bytes.
  TempDir dir;
  const struct {
    const char* layout;
    std::string attributes;  // of partition 1; partition 2 has none
    uint64_t value;
    std::string sfdiskAttrs;  // empty: sfdisk and sgdisk are not asked (compact layout)
  } cases[] = {
      {"0", "0x4", 4, "LegacyBIOSBootable"},
      {"0", "0x8000000000000001", 0x8000000000000001, "RequiredPartition GUID:63"},
      {"1", "0x4", 4, ""},
      {"1", "18446744073709551615", ~uint64_t{0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.attributes);
    const std::string config =
        SystemSection(c.layout, "1") + PartSection(1, "a", "8", "0x40", "8", "2", "") +
        "Attributes=" + c.attributes + "\n" + PartSection(2, "b", "8", "0x48", "8", "2", "");
    WriteText(dir / "setting.ini", config);
    const RunResult run = RunImgweld({"-P", dir / "setting.ini", dir.Path().string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string path = dir / "Firmware.img";
    const Bytes image = ReadBytes(path);
    // Partition 1's entry starts at LBA 2, so its attributes are at byte 2 * 512 + 48. Partition
    // 2's are 128 bytes further on.
    EXPECT_EQ(LeAt(image, 2 * kSec + 48, 8), c.value);
    EXPECT_EQ(LeAt(image, 2 * kSec + 128 + 48, 8), 0u);
    // A rebuild kit carries them: -X succeeds only when its kit packs the same bytes.
    std::filesystem::remove_all(dir / "kit");
    // The kit directory is recreated for each case, so no file from an earlier case remains.
    std::filesystem::create_directory(dir / "kit");
    const RunResult kit = RunImgweld({"-X", path, dir / "kit"});
    EXPECT_EQ(kit.exitCode, 0) << kit.output;
    // The longest line, "\nAttributes=0x" plus 16 hex digits and a newline, takes 31 characters
    // plus the terminator, within the 40-byte buffer.
    char line[40];
    std::snprintf(line, sizeof line, "\nAttributes=0x%llX\n",
                  static_cast<unsigned long long>(c.value));
    EXPECT_NE(ReadText(dir / "kit/setting.ini").find(line), std::string::npos) << line;
    if (c.sfdiskAttrs.empty()) continue;
    ExpectSgdiskVerifies(path);
    char flags[17];
    // sgdisk prints the flags as 16 lowercase hex digits; 16 characters and the terminator fill
    // all 17 bytes.
    std::snprintf(flags, sizeof flags, "%016llx", static_cast<unsigned long long>(c.value));
    EXPECT_EQ(After(RunTool("sgdisk -i 1 " + Quote(path)).output, "Attribute flags: ", "\n"),
              flags);
    const RunResult json = RunTool("sfdisk --json " + Quote(path));
    // sfdisk names bit 2 LegacyBIOSBootable, bit 0 RequiredPartition, and other bits by number,
    // such as GUID:63.
    EXPECT_EQ(JsonText(json.output, "attrs"), c.sfdiskAttrs) << json.output;
    // Only the first partition has an "attrs" key.
    EXPECT_EQ(json.output.find("\"attrs\"", json.output.find("\"attrs\"") + 1), std::string::npos);
  }
  // Refused in turn: a negative value, a unit suffix, a 65-bit value, a prefix with no digits, and
  // a leading blank.
  for (const char* bad : {"-1", "4k", "0x10000000000000000", "0x", " 4"}) {
    SCOPED_TRACE(bad);
    // Removing the previous image first means that its absence afterwards shows nothing was
    // written.
    std::filesystem::remove(dir / "Firmware.img");
    WriteText(dir / "setting.ini", SystemSection("0", "1") +
                                       PartSection(1, "a", "8", "0x40", "8", "2", "") +
                                       "Attributes=" + bad + "\n");
    const RunResult run = RunImgweld({"-P", dir / "setting.ini", dir.Path().string()});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.output.find("Packing Error:Attributes=" + std::string(bad) +
                              " in section UserPart1 is not a number of at most 64 bits!\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "Firmware.img"));
  }
}

}  // namespace
}  // namespace imgweld::test
