// The stand-in gateway's command line, run as the real binary.
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

// --reply-hex takes pairs of hex digits, with spaces allowed between them.
// A value it accepts lets parsing go on to the next option, whose missing
// value is then the fault reported.
TEST(StandinCommandLine, ReplyHexTakesOnlyPairsOfHexDigits) {
  struct Case {
    const char* hex;
    bool accepted;
  };
  const Case cases[] = {
      {"0aFF", true}, {"0a ff 7f", true}, {"", true},
      {"-1", false},  {"+f", false},      {"0x", false},
      {" 1g", false}, {"abc", false},     {"- 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--reply-hex \"") + c.hex + "\"");
    RunResult run = RunProcess({STANDIN_BIN, "--listen", "unix:/nonexistent/s", "--reply-hex", c.hex, "--method"},
                               {}, 10s);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    if (c.accepted) {
      EXPECT_NE(run.err.find("--method needs a value"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("--reply-hex"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("--method"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace velkora::testing
