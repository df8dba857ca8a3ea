// Black-box tests of the command line: they run the built executable and
// compare its standard output byte for byte and its exit code.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/InspectTestSupport.h"
#include "support/TestSupport.h"

namespace imgweld {
namespace {

const std::string kBanner =
    "\r\n----------------Imgweld v1.38--------------------\r\n"
    "Packing:\t\t-P <config file> <saving dir>\r\n"
    "UnPacking:\t-U <firmware> <output dir> [offcheck]\r\n"
    "-------------------------------------------------------\r\n"
    "\r\n";

// No command at all is not a fault: the banner is the answer.
TEST(CommandLine, NoCommandPrintsBannerAndExitsZero) {
  const test::RunResult result = test::RunImgweld({});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, kBanner);
}

// A command line that runs no command fails, whatever its count, so that a
// mistyped pipeline step does not pass: the banner, or "command is
// invalid!" for a count -P and -U take, as always, and one line on standard
// error naming the word. Nothing is touched.
TEST(CommandLine, WordsThatRunNoCommandExitTwo) {
  const std::string unknown = ": unknown command word; see imgweld --help\n";
  const std::string upperX =
      ": unknown command word; -X, which takes an image apart, is written in upper case; see "
      "imgweld --help\n";
  const std::string invalid = "command is invalid!\r\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-x"}, kBanner, "imgweld: -x" + upperX},
      {{"-x", "img"}, kBanner, "imgweld: -x" + upperX},
      {{"-x", "img", "kit"}, invalid, "imgweld: -x" + upperX},
      {{"pack", "cfg.ini"}, kBanner, "imgweld: pack" + unknown},
      {{"-q", "a", "b", "c", "d"}, kBanner, "imgweld: -q" + unknown},
      {{"-PX", "cfg.ini", "out"}, invalid, "imgweld: -PX" + unknown},
      {{""}, kBanner, "imgweld: \"\"" + unknown},
      {{"--help", "a"}, kBanner, "imgweld: --help: extra argument \"a\"; usage: imgweld --help\n"},
      {{"-h", "a", "b"}, invalid, "imgweld: -h: extra arguments \"a\" \"b\"; usage: imgweld -h\n"},
      {{"--version", "x"},
       kBanner,
       "imgweld: --version: extra argument \"x\"; usage: imgweld --version\n"},
      // Matched as written: these are no help.
      {{"--HELP"}, kBanner, "imgweld: --HELP" + unknown},
      {{"-H"}, kBanner, "imgweld: -H" + unknown},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " arguments");
    const test::Outcome result = test::Imgweld(c.args, dir.Path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A known command word with arguments missing or left over prints the
// banner, names what is wrong in one line on standard error and exits 2,
// touching nothing: a forgotten directory must not pass for a done step.
TEST(CommandLine, UsageFaultsOfKnownCommandsExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-P"},
       "-P: missing the configuration file and the saving directory; usage: imgweld -P <config "
       "file> <saving dir> [strict]"},
      {{"-p", "cfg.ini"},
       "-P: missing the saving directory; usage: imgweld -P <config file> <saving dir> [strict]"},
      {{"-P", "cfg.ini", "out", "strict", "more"},
       "-P: extra argument \"more\"; usage: imgweld -P <config file> <saving dir> [strict]"},
      {{"-U", "img"},
       "-U: missing the output directory; usage: imgweld -U <firmware> <output dir> [offcheck]"},
      {{"-u", "img", "out", "offcheck", "d", "e"},
       "-U: extra arguments \"d\" \"e\"; usage: imgweld -U <firmware> <output dir> [offcheck]"},
      {{"-L"}, "-L: missing the file to list; usage: imgweld -L <file> [text|json|ini|sha256]"},
      {{"-l", "img", "text", "x"},
       "-L: extra argument \"x\"; usage: imgweld -L <file> [text|json|ini|sha256]"},
      // Alone, it may have been meant for the version.
      {{"-v"},
       "-V: missing the image to verify; usage: imgweld -V <image> [offcheck] [json]; --version "
       "prints the version"},
      {{"-V"}, "-V: missing the image to verify; usage: imgweld -V <image> [offcheck] [json]"},
      {{"-v", "img", "offcheck", "json", "x"},
       "-V: extra argument \"x\"; usage: imgweld -V <image> [offcheck] [json]"},
      {{"-X"},
       "-X: missing the image and the kit directory; usage: imgweld -X <image> <dir> [offcheck]"},
      {{"-X", "img"}, "-X: missing the kit directory; usage: imgweld -X <image> <dir> [offcheck]"},
      {{"-X", "img", "kit", "offcheck", "x"},
       "-X: extra argument \"x\"; usage: imgweld -X <image> <dir> [offcheck]"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " arguments");
    const test::Outcome result = test::Imgweld(c.args, dir.Path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, kBanner);
    EXPECT_EQ(result.err, "imgweld: " + c.err + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(CommandLine, HelpAndVersion) {
  test::TempDir dir;
  const test::Outcome help = test::Imgweld({"--help"}, dir.Path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  for (const char* usage :
       {"imgweld -P <config file> <saving dir> [strict]",
        "imgweld -U <firmware> <output dir> [offcheck]", "imgweld -L <file> [text|json|ini|sha256]",
        "imgweld -V <image> [offcheck] [json]", "imgweld -X <image> <dir> [offcheck]"}) {
    EXPECT_NE(help.out.find(usage), std::string::npos) << usage << "\n" << help.out;
  }
  const test::Outcome shortHelp = test::Imgweld({"-h"}, dir.Path());
  EXPECT_EQ(shortHelp.exitCode, 0);
  EXPECT_EQ(shortHelp.out, help.out);
  EXPECT_EQ(shortHelp.err, "");
  const test::Outcome version = test::Imgweld({"--version"}, dir.Path());
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "imgweld 1.38\n");
  EXPECT_EQ(version.err, "");
}

TEST(CommandLine, UnknownCommandWordIsRejectedWithoutTouchingPaths) {
  test::TempDir dir;
  for (const char* word : {"-x", "-q", "-PX", "P", "-u2", ""}) {
    const test::RunResult result = test::RunImgweld({word, "missing.ini", "out"}, dir.Path());
    EXPECT_EQ(result.exitCode, 2) << word;
    EXPECT_EQ(result.output, "command is invalid!\r\n") << word;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(CommandLine, CommandWordIsCaseInsensitive) {
  test::TempDir dir;
  // A missing configuration makes the packer fail with exit 3 in either case.
  for (const char* word : {"-P", "-p"}) {
    const test::RunResult result = test::RunImgweld({word, "missing.ini", "."}, dir.Path());
    EXPECT_EQ(result.exitCode, 3) << word;
    EXPECT_EQ(result.output, "Packing Error:loading missing.ini failed!\r\n") << word;
  }
  // A fourth argument to -P other than "strict" is ignored, and named on
  // standard error, where a mistyped "strict" shows.
  for (const char* word : {"strcit", "", "strict2"}) {
    const test::Outcome extra = test::Imgweld({"-P", "missing.ini", ".", word}, dir.Path());
    EXPECT_EQ(extra.exitCode, 3) << word;
    EXPECT_EQ(extra.out, "Packing Error:loading missing.ini failed!\r\n") << word;
    EXPECT_EQ(extra.err.substr(0, extra.err.find('\n') + 1),
              "imgweld: -P: fourth argument \"" + std::string(word) +
                  "\" is ignored; only \"strict\" is read there\n")
        << word;
  }
  const test::Outcome strict = test::Imgweld({"-P", "missing.ini", ".", "sTrIcT"}, dir.Path());
  EXPECT_EQ(strict.out, "Packing Error:loading missing.ini failed!\r\n");
  EXPECT_EQ(strict.err.find("fourth argument"), std::string::npos) << strict.err;
}

TEST(CommandLine, UnpackFailureExitsFour) {
  test::TempDir dir;
  for (const char* word : {"-U", "-u"}) {
    const test::RunResult result = test::RunImgweld({word, "missing.img", "."}, dir.Path());
    EXPECT_EQ(result.exitCode, 4) << word;
    EXPECT_EQ(result.output.rfind("Start to unpack firmware...\r\n", 0), 0u) << result.output;
  }
}

}  // namespace
}  // namespace imgweld
