// The figures of how full a partition is, at the edges the examples do not
// reach: unit boundaries, rounding, and lengths a hostile image records.
#include <gtest/gtest.h>

#include <cstdint>

#include "inspect/ListingSupport.h"

namespace imgweld {
namespace {

TEST(Headroom, BytesInTheLargestUnitTheyReach) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1075, "1.0 KiB"},  // 1.0498: rounded down
      {1076, "1.1 KiB"},  // 1.0508: rounded up
      {1024 * 1024 - 1, "1024.0 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {uint64_t{3} << 30, "3.0 GiB"},
      {UINT64_MAX, "17179869184.0 GiB"},  // no larger unit
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

TEST(Headroom, PercentRoundsHalfUpAndNeverWraps) {
  const struct {
    uint64_t part, whole;
    const char* text;
  } cases[] = {
      {0, 512, "0.0%"},      {20480, 65536, "31.3%"},  // 31.25
      {1, 3, "33.3%"},       {512, 512, "100.0%"},
      {1024, 512, "200.0%"},  // a growing payload's data past its area
      {1, 0, "-"},           {UINT64_MAX, 512, "1844674407370955161.5%"},  // all ones, in tenths
  };
  for (const auto& c : cases) EXPECT_EQ(PercentText(c.part, c.whole), c.text) << c.part;
}

// A boot block's length counts once per copy; a hostile length saturates.
TEST(Headroom, BootBlockCopiesAndGrowingArea) {
  EXPECT_EQ(HeadroomOf(PartitionContent::kBootBlock, 0, 0x80, 16384, 2).used, 32768u);
  EXPECT_EQ(HeadroomOf(PartitionContent::kBootBlock, 0, 0x80, UINT64_MAX / 2 + 1, 2).used,
            UINT64_MAX);
  const Headroom growing = HeadroomOf(PartitionContent::kPayload, PART_FLAG_GROW, 8, 9000, 1);
  EXPECT_FALSE(growing.area);
  EXPECT_EQ(growing.used, 9000u);
  EXPECT_EQ(HeadroomCells(growing), (std::vector<std::string>{"-", "8.8 KiB", "-"}));
}

}  // namespace
}  // namespace imgweld
