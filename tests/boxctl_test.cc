// The real boxctl binary against the stand-in gateway over mutual TLS on a
// Unix socket: method forms, requests built from JSON, answers and error
// answers, streams, bad input refused before anything is sent, describe, list
// and completion.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "common/file_handler.pb.h"
#include "common/message.pb.h"
#include "sdk/generic.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
namespace common = velkora::apis::common;

class BoxctlTest : public GatewayTest {
 protected:
  // Runs boxctl with the test's certificates and socket.
  RunResult Boxctl(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {BOXCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!args.empty() && args[0] == "call") {
      argv.insert(argv.end(), {"--certs", dir_ / "certs", "--socket", "unix://" + socket_});
    }
    env.insert(env.begin(), "-VLKAPP_API_GATEWAY_ADDRESS");
    return RunProcess(argv, env, timeout);
  }
  // Runs a shell line with $BOXCTL set.
  RunResult Shell(const std::string& line) {
    return RunProcess({"bash", "-c", line}, {std::string("BOXCTL=") + BOXCTL_BIN}, 60s);
  }
};

template <class M>
std::string Encoded(const std::string& json) {
  M message;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &message).ok()) << json;
  return message.SerializeAsString();
}

TEST_F(BoxctlTest, EveryMethodFormReachesTheSamePath) {
  common::GetTimeZoneResponse reply;
  reply.set_time_zone("Europe/Berlin");
  auto gateway = StartGateway({.replies = {reply.SerializeAsString()}});
  const std::vector<std::string> forms = {
      "velkora.apis.common.BoxService.GetTimeZone", "velkora.apis.common.BoxService/GetTimeZone",
      "/velkora.apis.common.BoxService/GetTimeZone", "Box.GetTimeZone"};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    RunResult r = Boxctl({"call", forms[i]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n \"time_zone\": \"Europe/Berlin\"\n}\n");
    EXPECT_EQ(r.err, "");
    auto calls = gateway->calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, "/velkora.apis.common.BoxService/GetTimeZone");
    EXPECT_TRUE(calls[i].client_cert);
    ASSERT_EQ(calls[i].requests.size(), 1u);
    EXPECT_EQ(calls[i].requests[0], "") << "no -d sends the empty request";
  }
}

TEST_F(BoxctlTest, RequestFromJsonArrivesAsTheSchemaEncodesIt) {
  auto gateway = StartGateway();
  WriteFile(dir_ / "request.json", R"({"receiver": "1000", "messageType": "NEW_USER",
      "title": "h\u00e9llo \u2603", "content": "line\nbreak"})");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"call", "Box.Shutdown", "-d", R"({"action": "Reboot"})"},
       "/velkora.apis.common.BoxService/Shutdown", std::string("\x08\x01", 2)},
      {{"call", "Box.Shutdown", "--data={\"action\": 2}"},
       "/velkora.apis.common.BoxService/Shutdown", std::string("\x08\x02", 2)},
      {{"call", "Message.NewMessage", "-d", "@" + (dir_ / "request.json")},
       "/velkora.apis.common.MessageService/NewMessage",
       Encoded<common::NewMessageRequest>(ReadFile(dir_ / "request.json"))},
      {{"call", "Box.ChangeDisplayName", "--allow-unknown-fields", "-d",
        R"({"display_name": "nas", "colour": "blue"})"},
       "/velkora.apis.common.BoxService/ChangeDisplayName", std::string("\x0a\x03nas", 5)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.back());
    RunResult r = Boxctl(cases[i].args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto calls = gateway->calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, cases[i].method);
    ASSERT_EQ(calls[i].requests.size(), 1u);
    EXPECT_EQ(calls[i].requests[0], cases[i].bytes);
  }
  EXPECT_EQ(cases[2].bytes.find("NEW_USER"), std::string::npos);
  EXPECT_NE(cases[2].bytes.find("h\xc3\xa9llo \xe2\x98\x83"), std::string::npos);

  // From standard input.
  RunResult r = Shell("printf '%s' '{\"action\":\"SoftReboot\"}' | \"$BOXCTL\" call Box.Shutdown -d @- "
                      "--certs '" + dir_ / "certs" + "' --socket '" + socket_ + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), cases.size() + 1);
  EXPECT_EQ(calls.back().requests.at(0), std::string("\x08\x02", 2));
}

TEST_F(BoxctlTest, AnswersPrintWithSchemaNamesAndOptionalDefaults) {
  common::Msg msg;
  msg.set_id(7);
  msg.set_message_type(common::NEW_USER);
  msg.set_create_time(1700000000000);
  auto gateway = StartGateway({.replies = {msg.SerializeAsString()}});
  RunResult plain = Boxctl({"call", "Message.QueryMessage", "--compact"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, R"({"id":"7","message_type":"NEW_USER","create_time":"1700000000000"})"
                       "\n");
  RunResult defaults = Boxctl({"call", "Message.QueryMessage", "--compact", "--emit-defaults"});
  EXPECT_EQ(defaults.exit_code, 0) << defaults.err;
  EXPECT_NE(defaults.out.find(R"("title":"")"), std::string::npos) << defaults.out;
  EXPECT_NE(defaults.out.find(R"("read_time":"0")"), std::string::npos) << defaults.out;
}

TEST_F(BoxctlTest, ErrorAnswerGivesSixtyFourPlusTheCode) {
  auto gateway = StartGateway({.code = grpc::StatusCode::NOT_FOUND,
                               .message = "no user \"bob\"", .replies = {}});
  RunResult text = Boxctl({"call", "Users.QueryUserInfo", "-d", R"({"uid": "bob"})"});
  EXPECT_EQ(text.exit_code, 69);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "NotFound: no user \"bob\"\n");

  RunResult json = Boxctl({"call", "Users.QueryUserInfo", "--error-format", "json"});
  EXPECT_EQ(json.exit_code, 69);
  EXPECT_EQ(json.err, R"({"code":5,"name":"NotFound","message":"no user \"bob\""})"
                      "\n");
  EXPECT_EQ(gateway->calls().size(), 2u);
}

TEST_F(BoxctlTest, StreamPrintsEachMessageThenTheError) {
  common::Msg first, second;
  first.set_id(1);
  first.set_title("one");
  second.set_id(2);
  second.set_title("two");
  auto gateway = StartGateway({.code = grpc::StatusCode::ABORTED,
                               .message = "queue reset",
                               .replies = {first.SerializeAsString(), second.SerializeAsString()}});
  RunResult compact = Boxctl({"call", "Message.LatestMessage", "--compact"});
  EXPECT_EQ(compact.exit_code, 64 + 10);
  EXPECT_EQ(compact.out, "{\"id\":\"1\",\"title\":\"one\"}\n{\"id\":\"2\",\"title\":\"two\"}\n");
  EXPECT_EQ(compact.err, "Aborted: queue reset\n");

  RunResult pretty = Boxctl({"call", "/velkora.apis.common.MessageService/LatestMessage"});
  EXPECT_EQ(pretty.exit_code, 64 + 10);
  EXPECT_EQ(pretty.out, "{\n \"id\": \"1\",\n \"title\": \"one\"\n}\n"
                        "{\n \"id\": \"2\",\n \"title\": \"two\"\n}\n");
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/velkora.apis.common.MessageService/LatestMessage");
}

// The lines of -v: the mark ('*', '>' or '<'), the time in ms and the text.
struct VerboseLine {
  char mark;
  double ms;
  std::string text;
};
std::vector<VerboseLine> VerboseLines(const std::string& err) {
  std::vector<VerboseLine> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 16 || line.substr(11, 5) != " ms  ") continue;
    out.push_back({line[0], std::stod(line.substr(2, 9)), line.substr(16)});
  }
  return out;
}

TEST_F(BoxctlTest, VerboseShowsMetadataAndTimingOnStandardError) {
  common::GetTimeZoneResponse reply;
  reply.set_time_zone("Europe/Berlin");
  auto gateway = StartGateway({.replies = {reply.SerializeAsString()}});
  RunResult plain = Boxctl({"call", "Box.GetTimeZone"});
  RunResult r = Boxctl({"call", "Box.GetTimeZone", "-v", "-H", "x-trace-id: abc", "--timeout", "5s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);  // nothing of it on standard output
  auto lines = VerboseLines(r.err);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    texts.push_back(std::string(1, lines[i].mark) + " " + lines[i].text);
    if (i > 0) {
      EXPECT_GE(lines[i].ms, lines[i - 1].ms);
    }
  }
  const std::vector<std::string> want = {
      "* connected to unix://" + socket_,
      "> request /velkora.apis.common.BoxService/GetTimeZone (unary, 0 bytes)",
      "> metadata grpc-timeout: 5000ms",
      "> metadata x-trace-id: abc",
      "< first response byte (header)",
      "< header: (none)",
      "< message 1 (" + std::to_string(reply.ByteSizeLong()) + " bytes)",
      "< trailer: (none)",
      "* call ended: OK",
  };
  EXPECT_EQ(texts, want) << r.err;
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].metadata.count("x-trace-id"), 1u);

  // A stream: each message's arrival, then how it ended.
  common::Msg first;
  first.set_id(1);
  gateway->SetDefaultAnswer({.code = grpc::StatusCode::ABORTED,
                             .message = "queue reset",
                             .replies = {first.SerializeAsString(), first.SerializeAsString()}});
  RunResult stream = Boxctl({"call", "Message.LatestMessage", "--verbose", "--compact"});
  EXPECT_EQ(stream.exit_code, 64 + 10);
  EXPECT_EQ(stream.out, "{\"id\":\"1\"}\n{\"id\":\"1\"}\n");
  std::vector<std::string> messages;
  for (const auto& l : VerboseLines(stream.err)) {
    if (l.text.starts_with("message ")) messages.push_back(l.text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"message 1 (2 bytes)", "message 2 (2 bytes)"}));
  EXPECT_NE(stream.err.find("* "), std::string::npos);
  EXPECT_NE(stream.err.find("call ended: Aborted: queue reset\n"), std::string::npos) << stream.err;
  EXPECT_TRUE(stream.err.ends_with("Aborted: queue reset\n"));
}

TEST_F(BoxctlTest, TraceFromTheEnvironmentGoesToStandardErrorOnly) {
  auto gateway = StartGateway({.code = grpc::StatusCode::NOT_FOUND, .message = "no such box"});
  RunResult plain = Boxctl({"call", "Box.QueryInfo"});
  RunResult r = Boxctl({"call", "Box.QueryInfo"}, {"VLK_TRACE=rpc,no-such-word"});
  EXPECT_EQ(r.exit_code, 64 + 5);
  EXPECT_EQ(r.out, plain.out);
  std::istringstream in(r.err);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("vlk level=warning event=trace ")) << lines[0];
  EXPECT_NE(lines[0].find(" word=no-such-word "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("vlk level=warning event=rpc call=1 "
                                   "method=/velkora.apis.common.BoxService/QueryInfo kind=unary "
                                   "async=false code=NotFound message=\"no such box\" duration_ms="))
      << lines[1];
  EXPECT_EQ(lines[2], "NotFound: no such box");
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;
  std::string says;  // a part of the message on standard error
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class BoxctlBadInputTest : public BoxctlTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BoxctlBadInputTest, RefusedWithNothingSent) {
  auto gateway = StartGateway();
  RunResult r = Boxctl(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_TRUE(gateway->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoxctlBadInputTest,
    ::testing::Values(
        BadInput{"UnknownRecordMethod", {"call", "Box.QueryInfoo"},
                 "unknown method \"Box.QueryInfoo\"; closest:\n  Box.QueryInfo\n"},
        BadInput{"UnknownService",
                 {"call", "velkora.apis.common.BoxServce.QueryInfo"},
                 "\n  velkora.apis.common.BoxService.QueryInfo"},
        BadInput{"UnknownPath", {"call", "/velkora.apis.common.BoxService/Reboot"},
                 "unknown method"},
        BadInput{"JsonSyntax", {"call", "Box.ChangeDisplayName", "-d", R"({"display_name": })"},
                 "line 1, column 18: expected a JSON value"},
        BadInput{"JsonSyntaxLaterLine",
                 {"call", "Box.ChangeDisplayName", "-d", "{\n  \"display_name\": \"x\",\n}"},
                 "line 3, column 1: expected an object key"},
        BadInput{"JsonTrailingText", {"call", "Box.ChangeDisplayName", "-d", "{} {}"},
                 "line 1, column 4: unexpected text after the JSON value"},
        BadInput{"EmptyData", {"call", "Box.ChangeDisplayName", "-d", ""}, "no JSON value"},
        BadInput{"UnknownField", {"call", "Box.ChangeDisplayName", "-d", R"({"colour": "blue"})"},
                 "colour"},
        BadInput{"WrongType", {"call", "Box.ChangeDisplayName", "-d", R"({"display_name": 5})"},
                 "display_name"},
        BadInput{"StringForBool", {"call", "Box.ChangePowerLed", "-d", R"({"powerLed": "yes"})"},
                 "power_led: a bool takes true or false"},
        BadInput{"ObjectForString",
                 {"call", "Box.ChangeDisplayName", "-d", R"({"display_name": {}})"},
                 "display_name"},
        BadInput{"InvalidUtf8",
                 {"call", "Box.ChangeDisplayName", "-d", "{\"display_name\": \"caf\xe9\"}"},
                 "line 1, column 22: invalid UTF-8"},
        BadInput{"LoneSurrogate",
                 {"call", "Box.ChangeDisplayName", "-d", R"({"display_name": "\ud800"})"},
                 "bad request"},
        BadInput{"UnknownEnumName", {"call", "Box.Shutdown", "-d", R"({"action": "Explode"})"},
                 "Explode"},
        BadInput{"FirstRequestOfAStream",
                 {"call", "velkora.apis.common.FileHandler.createDir", "-d", R"({"path": 5} {})"},
                 "bad request 1: "},
        BadInput{"UnfinishedRequestOfAStream",
                 {"call", "velkora.apis.common.FileHandler.walkDirDuplex", "-d", R"({"path": "/a")"},
                 "bad request 1: the input ends inside the value"},
        BadInput{"MissingFile", {"call", "Box.QueryInfo", "-d", "@/nonexistent/req.json"},
                 "cannot read the request file /nonexistent/req.json"},
        BadInput{"BadTimeout", {"call", "Box.QueryInfo", "--timeout", "5x"}, "invalid duration"},
        BadInput{"BadHeader", {"call", "Box.QueryInfo", "-H", "no colon"}, "invalid header"},
        BadInput{"UnknownOption", {"call", "Box.QueryInfo", "--frobnicate"}, "unknown option"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoxctlTest, MetadataAndTimeout) {
  auto gateway = StartGateway();
  RunResult r = Boxctl({"call", "Box.QueryInfo", "-H", "X-Trace-Id:  abc 1 ", "-H", "tenant: t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 1u);
  auto trace = calls[0].metadata.find("x-trace-id");
  ASSERT_NE(trace, calls[0].metadata.end());
  EXPECT_EQ(trace->second, "abc 1");
  EXPECT_EQ(calls[0].metadata.count("tenant"), 1u);

  gateway->SetDefaultAnswer({.delay = 5s});
  RunResult slow = Boxctl({"call", "Box.QueryInfo", "--timeout", "300ms"});
  EXPECT_EQ(slow.exit_code, 64 + 4);
  EXPECT_TRUE(slow.err.starts_with("DeadlineExceeded: ")) << slow.err;
}

TEST_F(BoxctlTest, GatewayThatCannotBeBuiltGivesTwo) {
  // No gateway listens: the connect timeout ends the wait.
  RunResult absent = Boxctl({"call", "Box.QueryInfo", "--connect-timeout", "300ms"});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_TRUE(absent.err.starts_with("boxctl: cannot build the gateway: DeadlineExceeded"))
      << absent.err;
  EXPECT_EQ(absent.err.find("call stack"), std::string::npos);

  auto gateway = StartGateway();
  std::remove((dir_ / "certs/app.key").c_str());
  RunResult nokey = Boxctl({"call", "Box.QueryInfo"});
  EXPECT_EQ(nokey.exit_code, 2);
  EXPECT_NE(nokey.err.find(dir_ / "certs/app.key"), std::string::npos) << nokey.err;
  EXPECT_TRUE(gateway->calls().empty());
}

// libfaketime steps the wall clock of the process it is preloaded into to
// the offset in a file it reads at every reading of the clock; the steady
// clock it leaves alone.
class SteppedClock {
 public:
  explicit SteppedClock(const std::string& stamp) : stamp_(stamp) { Step("+0"); }
  // Sets the offset ("+1h", "-1h") in one rename, so no reading sees half.
  void Step(const std::string& offset) {
    WriteFile(stamp_ + ".new", offset + "\n");
    ASSERT_EQ(std::rename((stamp_ + ".new").c_str(), stamp_.c_str()), 0);
  }
  std::vector<std::string> Env() const {
    // AddressSanitizer wants its runtime first of all libraries; this one
    // preloaded before it does it no harm.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE=" + stamp_,
            "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }

 private:
  std::string stamp_;
};

// The connect timeout is elapsed time: boxctl's wall clock stepped by an hour
// either way half a second into the wait (NTP setting a clock that was
// wrong) neither ends the wait early nor stretches it.
TEST_F(BoxctlTest, ConnectTimeoutHoldsAcrossAStepOfTheWallClock) {
  if (std::string(FAKETIME_LIB).empty()) {
    GTEST_SKIP() << "libfaketime is not installed (tools/setup.sh installs faketime)";
  }
#if defined(__SANITIZE_THREAD__)
  // Preloaded into a ThreadSanitizer binary, libfaketime's own locks race
  // (its configuration read, and its lock destroyed at exit while another
  // thread destroys a condition variable through it): reports of its code.
  GTEST_SKIP() << "libfaketime races under ThreadSanitizer; this test runs in the other builds";
#endif
  SteppedClock clock(dir_ / "faketime");
  {
    // The stepping itself works: a process with the offset sees it.
    clock.Step("+1h");
    std::vector<std::string> env = clock.Env();
    RunResult date = RunProcess({"date", "+%s"}, env, 30s);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ASSERT_EQ(date.exit_code, 0) << date.err;
    EXPECT_NEAR(std::stod(date.out), static_cast<double>(now.count() + 3600), 60) << date.out;
  }
  struct Case {
    const char* step;
    const char* offset;
  };
  for (const Case& c : {Case{"back an hour", "-1h"}, Case{"forward an hour", "+1h"}}) {
    SCOPED_TRACE(c.step);
    clock.Step("+0");
    const auto began = std::chrono::steady_clock::now();
    // No gateway listens on the socket: the wait can only end at its bound.
    auto run = std::async(std::launch::async, [&] {
      return Boxctl({"call", "Box.QueryInfo", "--connect-timeout", "3s"}, clock.Env(), 30s);
    });
    std::this_thread::sleep_for(500ms);
    clock.Step(c.offset);
    RunResult r = run.get();
    const auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(r.timed_out) << "still waiting after 30 s";
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("boxctl: cannot build the gateway: DeadlineExceeded"))
        << r.err;
    EXPECT_GE(elapsed, 2500ms) << "gave up early";
  }
}

TEST_F(BoxctlTest, PlaintextAddressFromTheEnvironmentAsTheLibraryDoes) {
  standin::Options options;
  options.listen = "127.0.0.1:0";
  auto gateway = standin::Gateway::Start(std::move(options));
  ASSERT_TRUE(gateway.has_value());
  const std::string address = "127.0.0.1:" + std::to_string((*gateway)->port());
  RunResult r = RunProcess({BOXCTL_BIN, "call", "Box.QueryInfo", "--certs", dir_ / "certs"},
                           {"VLKAPP_API_GATEWAY_ADDRESS=" + address}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ((*gateway)->calls().size(), 1u);
  EXPECT_FALSE((*gateway)->calls()[0].client_cert);
}

TEST_F(BoxctlTest, DescribeStatesTheSecurityRequirementOrNone) {
  RunResult with = Boxctl({"describe", "Users.ListUIDs"});
  EXPECT_EQ(with.exit_code, 0) << with.err;
  EXPECT_NE(with.out.find("// kind: unary\n"), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("// request: velkora.apis.common.ListUIDsRequest\n"), std::string::npos);
  EXPECT_NE(with.out.find("// response: velkora.apis.common.ListUIDsReply\n"), std::string::npos);
  EXPECT_NE(with.out.find("// security requirement: user class NORMAL_USER\n"), std::string::npos)
      << with.out;
  EXPECT_NE(with.out.find("rpc ListUIDs("), std::string::npos) << with.out;

  RunResult permission = Boxctl({"describe", "/velkora.apis.common.PeripheralDeviceService/MountDisk"});
  EXPECT_EQ(permission.exit_code, 0) << permission.err;
  EXPECT_NE(permission.out.find("// security requirement: user class ANY_USER; permissions USER_DOCUMENT\n"),
            std::string::npos)
      << permission.out;

  RunResult stream = Boxctl({"describe", "PeripheralDevice.MountArchive"});
  EXPECT_NE(stream.out.find("// kind: server streaming\n"), std::string::npos) << stream.out;
  EXPECT_NE(stream.out.find("// security requirement: none\n"), std::string::npos) << stream.out;

  RunResult without = Boxctl({"describe", "velkora.apis.common.BoxService.QueryInfo"});
  EXPECT_EQ(without.exit_code, 0) << without.err;
  EXPECT_NE(without.out.find("// security requirement: none\n"), std::string::npos) << without.out;
}

const std::string kCreateDir = "velkora.apis.common.FileHandler.createDir";
const std::string kWalkDuplex = "velkora.apis.common.FileHandler.walkDirDuplex";

std::string WalkReply(const std::string& path) {
  common::WalkDirReply reply;
  reply.set_path(path);
  return reply.SerializeAsString();
}

// A stream of requests: JSON values one after another, from the command line,
// a file or standard input, each sent as the schema encodes it; a client
// stream's one answer, or a bidirectional stream's answer to each request.
TEST_F(BoxctlTest, StreamsOfRequestsFromEverySource) {
  auto gateway = StartGateway({.replies = {WalkReply("r1"), WalkReply("r2")}});
  gateway->SetAnswer("/velkora.apis.common.FileHandler/createDir", {});  // one empty answer
  const std::string requests = "{\"path\": \"/a\"}{\"path\":\"/b\"}\n  {\"path\": \"/c\"}\n";
  WriteFile(dir_ / "requests.json", requests);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> data;  // empty: standard input
    std::string out;
  };
  const Case cases[] = {
      {"client stream, inline", kCreateDir, {"-d", requests}, "{}\n"},
      {"client stream, file", kCreateDir, {"-d", "@" + (dir_ / "requests.json")}, "{}\n"},
      {"client stream, standard input", kCreateDir, {}, "{}\n"},
      {"bidirectional, file", kWalkDuplex, {"-d", "@" + (dir_ / "requests.json")},
       "{\"path\":\"r1\"}\n{\"path\":\"r2\"}\n{\"path\":\"r2\"}\n"},
      {"bidirectional, standard input", kWalkDuplex, {},
       "{\"path\":\"r1\"}\n{\"path\":\"r2\"}\n{\"path\":\"r2\"}\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RunResult r;
    if (c.data.empty()) {
      r = Shell("\"$BOXCTL\" call " + c.method + " --compact -d @- --certs " + (dir_ / "certs") +
                " --socket unix://" + socket_ + " < " + (dir_ / "requests.json"));
    } else {
      std::vector<std::string> args = {"call", c.method, "--compact"};
      args.insert(args.end(), c.data.begin(), c.data.end());
      r = Boxctl(args);
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto calls = gateway->calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, sdk::MethodPath(**sdk::FindMethod(c.method)));
    ASSERT_EQ(calls[i].requests.size(), 3u);
    EXPECT_EQ(calls[i].requests[1], Encoded<common::WalkDirRequest>(R"({"path": "/b"})"));
  }
  RunResult kind = Boxctl({"describe", kWalkDuplex});
  EXPECT_NE(kind.out.find("// kind: bidirectional"), std::string::npos) << kind.out;
}

// A bad request in the middle of a stream ends the call: none after it is
// sent, and the message names it by number. The call is cancelled, so the
// gateway may have read some, all or none of the ones before it.
TEST_F(BoxctlTest, ABadRequestInTheMiddleEndsTheStream) {
  auto gateway = StartGateway({.replies = {WalkReply("r1")}});
  const std::string requests = R"({"path": "/a"} {"path": "/b"} {"path": 3} {"path": "/d"})";
  for (const std::string& method : {kCreateDir, kWalkDuplex}) {
    SCOPED_TRACE(method);
    const std::size_t before = gateway->calls().size();
    RunResult r = Boxctl({"call", method, "-d", requests});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("bad request 3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("path"), std::string::npos) << r.err;
    ASSERT_TRUE(gateway->WaitForDone(before + 1, 10s));
    auto calls = gateway->calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& got = calls.back().requests;
    EXPECT_LE(got.size(), 2u);
    const std::string sent[] = {Encoded<common::WalkDirRequest>(R"({"path": "/a"})"),
                                Encoded<common::WalkDirRequest>(R"({"path": "/b"})")};
    for (std::size_t i = 0; i < got.size() && i < 2; ++i) EXPECT_EQ(got[i], sent[i]) << i;
  }
}

TEST_F(BoxctlTest, DescribeShowsSchemaSource) {
  RunResult message = Boxctl({"describe", "velkora.apis.common.DiskInfo"});
  EXPECT_EQ(message.exit_code, 0) << message.err;
  EXPECT_NE(message.out.find("message DiskInfo {"), std::string::npos) << message.out;
  EXPECT_NE(message.out.find("bool encrypted = 11;"), std::string::npos) << message.out;
  EXPECT_NE(message.out.find("enum Health {"), std::string::npos) << message.out;

  RunResult options = Boxctl({"describe", "velkora.apis.common.UserID"});
  EXPECT_NE(options.out.find("target_uid_field"), std::string::npos) << options.out;

  RunResult service = Boxctl({"describe", "Box"});
  EXPECT_EQ(service.exit_code, 0) << service.err;
  EXPECT_NE(service.out.find("service BoxService {"), std::string::npos) << service.out;

  RunResult unknown = Boxctl({"describe", "velkora.apis.common.DiskInf"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("closest:\n  velkora.apis.common.DiskInfo\n"), std::string::npos)
      << unknown.err;
}

TEST_F(BoxctlTest, ListsServicesAndMethodsWithTheirKind) {
  RunResult services = Boxctl({"list"});
  EXPECT_EQ(services.exit_code, 0) << services.err;
  for (const char* name : {"velkora.apis.common.BoxService\n", "velkora.apis.sys.TvOS\n",
                           "velkora.apis.localdevice.ClipboardManager\n"}) {
    EXPECT_NE(services.out.find(name), std::string::npos) << name << services.out;
  }
  RunResult methods = Boxctl({"list", "velkora.apis.common.FileHandler"});
  EXPECT_EQ(methods.exit_code, 0) << methods.err;
  EXPECT_NE(methods.out.find("velkora.apis.common.FileHandler.walkDirDuplex  bidirectional\n"),
            std::string::npos)
      << methods.out;
  EXPECT_NE(methods.out.find("velkora.apis.common.FileHandler.createDir  client streaming\n"),
            std::string::npos);
  RunResult record = Boxctl({"list", "Message"});
  EXPECT_NE(record.out.find("velkora.apis.common.MessageService.LatestMessage  server streaming\n"),
            std::string::npos)
      << record.out;
}

TEST_F(BoxctlTest, BashCompletionCompletesFromTheRegistry) {
  auto complete = [&](const std::string& words) {
    return Shell("source <(\"$BOXCTL\" completion bash) && COMP_WORDS=(\"$BOXCTL\" " + words +
                 ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _boxctl && "
                 "printf '%s\\n' \"${COMPREPLY[@]}\"");
  };
  RunResult sub = complete("de");
  EXPECT_EQ(sub.exit_code, 0) << sub.err;
  EXPECT_EQ(sub.out, "describe\n");
  RunResult method = complete("call Box.Shut");
  EXPECT_EQ(method.out, "Box.Shutdown\n") << method.err;
  RunResult full = complete("call velkora.apis.sys.VersionInfoService.");
  EXPECT_NE(full.out.find("velkora.apis.sys.VersionInfoService."), std::string::npos) << full.err;
  RunResult symbol = complete("describe velkora.apis.common.DiskInfo.H");
  EXPECT_EQ(symbol.out, "velkora.apis.common.DiskInfo.Health\n") << symbol.err;
  RunResult option = complete("call Box.QueryInfo --emit");
  EXPECT_EQ(option.out, "--emit-defaults\n");
}

}  // namespace
}  // namespace velkora::testing
