// The stand-in gateway's command line, run as the real binary.
#include <thread>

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

// Refusals of --reply-json name what is wrong before anything listens.
TEST(StandinCommandLine, ReplyJsonIsReadAsTheMethodsAnswerType) {
  const std::string query_info = "/velkora.apis.common.BoxService/QueryInfo";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--reply-json", "{}"}, "needs a --method before it"},
      {{"--method", query_info, "--reply-json", R"({"display_nam": "x"})"}, "display_nam"},
      {{"--method", query_info, "--reply-json", R"({"display_name": 5})"}, "BoxInfo"},
      {{"--method", query_info, "--reply-json", R"({"display_name": "x")"}, "line 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {STANDIN_BIN, "--listen", "unix:/nonexistent/s"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    RunResult run = RunProcess(argv, {}, 60s);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("--reply-json"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Options the stand-in cannot act on are refused before anything listens,
// naming the option and the value: a method it would never match, a count or
// a delay that is not a number.
TEST(StandinCommandLine, RefusesOptionsItCannotActOn) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--method", "velkora.apis.common.BoxService/QueryInfo"}, "leading slash"},
      {{"--method", "/velkora.apis.common.BoxService/NoSuch"}, "NoSuch"},
      {{"--method", "/velkora.apis.common.BoxService.QueryInfo"}, "is not a method path"},
      {{"--delay", "soon"}, "--delay needs a whole number of at least 0, not \"soon\""},
      {{"--delay", "-5"}, "--delay"},
      {{"--exit-after", "2x"}, "--exit-after needs a whole number"},
      {{"--repeat", ""}, "--repeat needs a whole number"},
      {{"--repeat", "0"}, "--repeat needs a count of at least 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {STANDIN_BIN, "--listen", "unix:/nonexistent/s"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    RunResult run = RunProcess(argv, {}, 60s);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Replies given as JSON reach a client as the typed answers of the method,
// one message per --reply-json on a stream.
class StandinCommand : public GatewayTest {};

TEST_F(StandinCommand, AnswersWithRepliesGivenAsJson) {
  const Pki& pki = TestPki();
  WriteFile(dir_ / "gateway.crt", pki.gateway.cert_pem);
  WriteFile(dir_ / "gateway.key", pki.gateway.key_pem);
  RunResult run;
  std::jthread standin([&] {
    run = RunProcess({STANDIN_BIN, "--listen", "unix:" + socket_, "--cert", dir_ / "gateway.crt", "--key",
                      dir_ / "gateway.key", "--client-ca", ca_path_,
                      "--method", "/velkora.apis.common.BoxService/QueryInfo",
                      "--reply-json", R"({"display_name": "Desk box", "boxName": "bxos"})",
                      "--method", "/velkora.apis.common.MessageService/LatestMessage",
                      "--reply-json", R"({"id": 1, "title": "backup done"})",
                      "--reply-json", R"({"id": "2", "title": "disk almost full"})",
                      "--exit-after", "2"},
                     {}, 30s);
  });
  {
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
    ASSERT_TRUE(gateway) << gateway.error().ToString();
    auto info = gateway->Box.QueryInfo(sdk::Context().WithTimeout(10s), {});
    ASSERT_TRUE(info) << info.error().ToString();
    EXPECT_EQ(info->display_name(), "Desk box");
    EXPECT_EQ(info->box_name(), "bxos");
    auto reader = gateway->Message.LatestMessage(sdk::Context().WithTimeout(10s), {});
    ASSERT_TRUE(reader) << reader.error().ToString();
    std::vector<std::string> titles;
    for (auto msg = reader->Recv(); msg && msg->has_value(); msg = reader->Recv()) {
      titles.push_back(std::to_string((*msg)->id()) + " " + (*msg)->title());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"1 backup done", "2 disk almost full"}));
  }
  standin.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

}  // namespace
}  // namespace velkora::testing
