// Runs under a limit of open files (ulimit -n through the shell): checking
// a kit serves its files from in-memory files, one descriptor each, so a
// low limit leaves the check without them. That is no verdict on the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/InspectTestSupport.h"
#include "support/TestSupport.h"

namespace imgweld::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Whether `err` holds a verdict on the image, or the packer's words on
// its configuration, which a run short of files must not give.
bool HoldsVerdict(const std::string& err) {
  return err.find("cannot be rebuilt") != std::string::npos ||
         err.find("imgweld: Firmware.img: Packing Error") != std::string::npos;
}

// At every limit, -L ini and -X of the example images either do as they do
// without one, or fail with the system's reason and no verdict: -L ini
// prints nothing on standard output, -X writes no file. Some limit is low
// enough to leave the check short of in-memory files.
TEST(DescriptorLimitTest, ExhaustedDescriptorsFailTheRunWithoutAVerdict) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime tests memory through a pipe of its own; short
  // of descriptors, it takes sound objects for broken ones and stops the
  // run. The normal build holds the program to this.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  for (const std::string example : {"board", "gpt-board"}) {
    SCOPED_TRACE(example);
    TempDir dir;
    PackFixed(SourceDir() + "/examples/" + example + "/setting.ini", dir.Path(), SourceDir());
    const Outcome free = Imgweld({"-L", "Firmware.img", "ini"}, dir.Path());
    ASSERT_EQ(free.exitCode, 0) << free.err;
    fs::create_directory(dir / "whole");
    ASSERT_EQ(Imgweld({"-X", "Firmware.img", "whole"}, dir.Path()).exitCode, 0);
    const std::set<std::string> kit = FileNames(dir / "whole");
    int starved = 0;
    int rebuilt = 0;
    for (int limit = 5; limit <= 12; ++limit) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit));
      // The shell sets the limit just before it becomes imgweld: a shell
      // under a low limit cannot redirect standard error.
      const std::string ulimit =
          "exec sh -c 'ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"'";
      const Outcome listed = Imgweld({"-L", "Firmware.img", "ini"}, dir.Path(), ulimit);
      const std::string kitDir = "kit" + std::to_string(limit);
      fs::create_directory(dir / kitDir);
      const Outcome taken = Imgweld({"-X", "Firmware.img", kitDir}, dir.Path(), ulimit);
      if (listed.exitCode == 0) {
        EXPECT_EQ(listed.out, free.out);
        ++rebuilt;
      } else {
        EXPECT_EQ(listed.exitCode, 4);
        EXPECT_EQ(listed.out, "");
        EXPECT_FALSE(HoldsVerdict(listed.err)) << listed.err;
      }
      if (taken.exitCode == 0) {
        EXPECT_EQ(FileNames(dir / kitDir), kit);
      } else {
        EXPECT_EQ(taken.exitCode, 4);
        EXPECT_EQ(taken.out, "");
        EXPECT_TRUE(fs::is_empty(dir / kitDir));
        EXPECT_FALSE(HoldsVerdict(taken.err)) << taken.err;
      }
      // The reason is the system's, printed once.
      for (const std::string& err : {listed.err, taken.err}) {
        const auto lines = LinesStartingWith(
            err, "imgweld: Firmware.img: cannot compare the rebuilt image: the in-memory file of ");
        if (lines.empty()) continue;
        ++starved;
        EXPECT_EQ(lines.size(), 1u) << err;
        EXPECT_TRUE(lines[0].ends_with(" cannot be made: Too many open files")) << err;
      }
    }
    EXPECT_GT(starved, 0);
    EXPECT_GT(rebuilt, 0);
  }
}

}  // namespace
}  // namespace imgweld::test
