// The real boxctl binary against the stand-in gateway over mutual TLS on a
// Unix socket: method forms, requests built from JSON, answers and error
// answers, streams, bad input refused before anything is sent, describe, list
// and completion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/struct.pb.h>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "common/file_handler.pb.h"
#include "common/message.pb.h"
#include "sdk/generic.h"
#include "sdk/json.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
namespace common = velkora::apis::common;

// Each test runs the built binary as a process of its own and checks three things about it: the
// exit code, standard output and standard error. Where a gateway is started, what it recorded in
// calls() is checked as a fourth. The base class supplies the pieces the helpers lean on:
// StartGateway, the test's directory dir_ and the socket path socket_.
class BoxctlTest : public GatewayTest {
 protected:
  // Runs boxctl with the test's certificates and socket.
  RunResult Boxctl(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {BOXCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only "call" gets the connection options, and they go after the test's own arguments. For
    // describe, list and completion the command line stays exactly as the test wrote it.
    if (!args.empty() && args[0] == "call") {
      argv.insert(argv.end(), {"--certs", dir_ / "certs", "--socket", "unix://" + socket_});
    }
    // This entry goes in front of the caller's, so whatever a test passes in env comes after it.
    env.insert(env.begin(), "-VLKAPP_API_GATEWAY_ADDRESS");
    return RunProcess(argv, env, timeout);
  }
  // Runs a shell line with $BOXCTL set.
  RunResult Shell(const std::string& line) {
    // For tests that need a pipe, a redirection or bash itself. Unlike Boxctl it adds no --certs
    // or --socket, so a line that makes a call must spell them out.
    return RunProcess({"bash", "-c", line}, {std::string("BOXCTL=") + BOXCTL_BIN}, 60s);
  }
};

// Gives the expected wire bytes for a request written as JSON. The JSON goes through protobuf's
// own parser and not the one in sdk/json.h, so a mistake in the latter cannot hide by showing up
// on both sides of a comparison.
template <class M>
std::string Encoded(const std::string& json) {
  M message;
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. Bad
  // JSON therefore fails the test but still returns the bytes of whatever was parsed.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &message).ok()) << json;
  return message.SerializeAsString();
}

// One gateway serves all four spellings, the short record name among them, and each run must
// arrive under the one canonical "/package.Service/Method" path.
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
    // The default output is indented by one space a level, uses the schema's field name and ends
    // in a newline.
    EXPECT_EQ(r.out, "{\n \"time_zone\": \"Europe/Berlin\"\n}\n");
    EXPECT_EQ(r.err, "");
    auto calls = gateway->calls();
    // calls() keeps growing over the loop, so a size of i + 1 shows that this run made exactly one
    // call. It also makes calls[i] the call of this run, and the ASSERT keeps that index in range.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, "/velkora.apis.common.BoxService/GetTimeZone");
    EXPECT_TRUE(calls[i].client_cert);
    ASSERT_EQ(calls[i].requests.size(), 1u);
    EXPECT_EQ(calls[i].requests[0], "") << "no -d sends the empty request";
  }
}

// Compares the bytes the gateway received with the expected encoding, for data given inline, as
// --data=, from a file and from standard input.
TEST_F(BoxctlTest, RequestFromJsonArrivesAsTheSchemaEncodesIt) {
  auto gateway = StartGateway();
  WriteFile(dir_ / "request.json", R"({"receiver": "1000", "messageType": "NEW_USER",
      "title": "h\u00e9llo \u2603", "content": "line\nbreak"})");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    // The exact request on the wire. "\x08\x01" is the tag of field 1 as a varint (1 << 3 | 0 = 8)
    // followed by the enum number 1. "\x0a\x03nas" is field 1 as length-delimited (1 << 3 | 2 =
    // 10), the length 3 and the text, 5 bytes in all, so the unknown "colour" left nothing behind.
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
  // The name "SoftReboot" has to encode to the same two bytes as the plain number 2 in the second
  // case above.
  EXPECT_EQ(calls.back().requests.at(0), std::string("\x08\x02", 2));
}

TEST_F(BoxctlTest, AnswersPrintWithSchemaNamesAndOptionalDefaults) {
  common::Msg msg;
  msg.set_id(7);
  msg.set_message_type(common::NEW_USER);
  // The value does not fit in 32 bits. The protobuf JSON mapping writes 64-bit integers as
  // strings, which is why the id and the times below are expected in quotes.
  msg.set_create_time(1700000000000);
  auto gateway = StartGateway({.replies = {msg.SerializeAsString()}});
  RunResult plain = Boxctl({"call", "Message.QueryMessage", "--compact"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // An exact match, so it also shows that unset fields are left out and that names stay as in the
  // schema, message_type and not messageType.
  EXPECT_EQ(plain.out, R"({"id":"7","message_type":"NEW_USER","create_time":"1700000000000"})"
                       "\n");
  RunResult defaults = Boxctl({"call", "Message.QueryMessage", "--compact", "--emit-defaults"});
  EXPECT_EQ(defaults.exit_code, 0) << defaults.err;
  // Neither title nor read_time was set on the message, so both can only appear through
  // --emit-defaults: the string as "" and the 64-bit time as a quoted "0". A search is enough
  // here, since the other defaults are not the point.
  EXPECT_NE(defaults.out.find(R"("title":"")"), std::string::npos) << defaults.out;
  EXPECT_NE(defaults.out.find(R"("read_time":"0")"), std::string::npos) << defaults.out;
}

// A failed call exits with 64 plus the gRPC status code. NOT_FOUND is 5, hence 69, which keeps
// these codes apart from the 1 for bad input and the 2 for a gateway that cannot be built.
TEST_F(BoxctlTest, ErrorAnswerGivesSixtyFourPlusTheCode) {
  auto gateway = StartGateway({.code = grpc::StatusCode::NOT_FOUND,
                               .message = "no user \"bob\"", .replies = {}});
  RunResult text = Boxctl({"call", "Users.QueryUserInfo", "-d", R"({"uid": "bob"})"});
  EXPECT_EQ(text.exit_code, 69);
  EXPECT_EQ(text.out, "");
  // In the text form the quotes of the message are printed as they are; in the JSON form below
  // they have to be escaped.
  EXPECT_EQ(text.err, "NotFound: no user \"bob\"\n");

  RunResult json = Boxctl({"call", "Users.QueryUserInfo", "--error-format", "json"});
  EXPECT_EQ(json.exit_code, 69);
  EXPECT_EQ(json.err, R"({"code":5,"name":"NotFound","message":"no user \"bob\""})"
                      "\n");
  EXPECT_EQ(gateway->calls().size(), 2u);
}

// The gateway sends two messages and then fails the call. What arrived before the failure must
// still be printed, while the exit code and standard error report the status: ABORTED is 10, so
// 74.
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
  // With --compact each message takes one line, so the output can be read line by line. Without it
  // the indented objects follow each other, with nothing between them but the newline that ends
  // each one.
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
// Picks the -v lines out of standard error by their fixed columns: the mark at 0, the time in the
// 9 characters from 2, " ms  " from 11 to 15 and the text from 16 on. Other lines are skipped,
// such as the closing "Aborted: queue reset", which has "eue r" at column 11.
std::vector<VerboseLine> VerboseLines(const std::string& err) {
  std::vector<VerboseLine> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // The length is tested first because substr throws when it starts past the end. A line of at
    // least 16 characters makes every substr here valid, even with an empty text.
    if (line.size() < 16 || line.substr(11, 5) != " ms  ") continue;
    // std::stod skips leading blanks, so a time padded to its column parses. It throws if the
    // column holds no number.
    out.push_back({line[0], std::stod(line.substr(2, 9)), line.substr(16)});
  }
  return out;
}

// Compares the whole -v log of a unary call, in order, and then checks the message lines of a
// stream.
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
    // The time is left out of the compared text because it differs from run to run. It is checked
    // apart, and only for not going backwards; two events may share the same printed time.
    texts.push_back(std::string(1, lines[i].mark) + " " + lines[i].text);
    if (i > 0) {
      EXPECT_GE(lines[i].ms, lines[i - 1].ms);
    }
  }
  // Being compared as a whole, the list fixes the order of the events and rules out extra ones.
  // The 5s of --timeout has to show as grpc-timeout in milliseconds, 5000ms, and empty header and
  // trailer metadata still get a line each.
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
  // calls[0] belongs to the plain run above, so the run with -H is calls[1].
  EXPECT_EQ(calls[1].metadata.count("x-trace-id"), 1u);

  // A stream: each message's arrival, then how it ended.
  common::Msg first;
  first.set_id(1);
  // Replaces the answer of the gateway that is already running, so the stream needs no second
  // gateway on the same socket.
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
  // Both messages hold nothing but a small id, one byte of tag and one of value, which makes the 2
  // bytes shown for each.
  EXPECT_EQ(messages, (std::vector<std::string>{"message 1 (2 bytes)", "message 2 (2 bytes)"}));
  EXPECT_NE(stream.err.find("* "), std::string::npos);
  EXPECT_NE(stream.err.find("call ended: Aborted: queue reset\n"), std::string::npos) << stream.err;
  EXPECT_TRUE(stream.err.ends_with("Aborted: queue reset\n"));
}

// Metadata that carries credentials, sent and received, shows only its size
// under -v unless --show-secrets asks for it; other metadata shows as it is.
TEST_F(BoxctlTest, VerboseMasksCredentialMetadataUnlessAsked) {
  struct Case {
    std::string where;  // "metadata" (sent), "header" or "trailer"
    std::string name;
    std::string value;
    bool masked;
  };
  // Every value that must be masked contains "s3cr3t" and no other value does, so a single search
  // of the output can later rule out a leak from any of them. Names such as x-my-session and
  // x-password-hint have the telling word inside a longer name.
  const std::vector<Case> cases = {
      {"metadata", "authorization", "Bearer eyJhbGciOi.s3cr3t-a", true},
      {"metadata", "x-api-key", "s3cr3t-b", true},
      {"metadata", "cookie", "sid=s3cr3t-c", true},
      {"metadata", "x-my-session", "s3cr3t-d", true},
      {"metadata", "x-trace-id", "visible-1", false},
      {"header", "set-cookie", "sid=s3cr3t-e; HttpOnly", true},
      {"header", "x-auth-token", "s3cr3t-f", true},
      {"header", "x-request-id", "visible-2", false},
      {"trailer", "authorization", "Basic s3cr3t-g", true},
      {"trailer", "proxy-authorization", "Basic s3cr3t-h", true},
      {"trailer", "x-client-secret", "s3cr3t-i", true},
      {"trailer", "x-password-hint", "s3cr3t-j", true},
      {"trailer", "x-served-by", "visible-3", false},
  };
  standin::Answer answer;
  std::vector<std::string> args = {"call", "Box.QueryInfo", "-v"};
  for (const Case& c : cases) {
    // What is to be sent becomes -H arguments; header and trailer entries go into the gateway's
    // answer, so they come back as received metadata.
    if (c.where == "metadata") args.insert(args.end(), {"-H", c.name + ": " + c.value});
    if (c.where == "header") answer.header.emplace(c.name, c.value);
    if (c.where == "trailer") answer.trailer.emplace(c.name, c.value);
  }
  auto gateway = StartGateway(answer);
  RunResult masked = Boxctl(args);
  // Has to come after the first run, since both runs share args.
  args.push_back("--show-secrets");
  RunResult shown = Boxctl(args);
  ASSERT_EQ(masked.exit_code, 0) << masked.err;
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Sets, because the order of the metadata lines does not matter here. The same name may occur in
  // two places, as authorization does, but the text starts with "metadata" or "trailer" and so the
  // two stay distinct.
  std::set<std::string> masked_lines, shown_lines;
  for (const auto& l : VerboseLines(masked.err)) masked_lines.insert(l.text);
  for (const auto& l : VerboseLines(shown.err)) shown_lines.insert(l.text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " " + c.name);
    const std::string plain = c.where + " " + c.name + ": " + c.value;
    // The size is that of the value alone: "s3cr3t-b" under x-api-key gives "metadata x-api-key:
    // <masked, 8 bytes>".
    const std::string hidden = c.where + " " + c.name + ": <masked, " +
                               std::to_string(c.value.size()) + " bytes>";
    EXPECT_EQ(masked_lines.count(c.masked ? hidden : plain), 1u) << masked.err;
    EXPECT_EQ(shown_lines.count(plain), 1u) << shown.err;
  }
  // Searches all of standard error and not just the parsed lines, so a value leaking in some other
  // form of line is caught too.
  EXPECT_EQ(masked.err.find("s3cr3t"), std::string::npos) << masked.err;
  // Masking is what -v shows: the gateway still received every value.
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 2u);
  // calls[0] is the masked run and cases[0] is the authorization entry.
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, cases[0].value);
}

// Binary metadata (-bin) shows as base64 under -v, never as raw bytes.
TEST_F(BoxctlTest, VerboseShowsBinaryMetadataAsBase64) {
  // The length is given because the value contains a zero byte, where a plain C string would end.
  // The bytes mix an escape sequence, the zero and 0xff, which is not valid UTF-8. gRPC accepts
  // such values only under names ending in -bin.
  const std::string bytes("\x1b]0;t\x07\x00\xff", 8);
  standin::Answer answer;
  answer.header.emplace("x-blob-bin", bytes);
  answer.trailer.emplace("x-blob-bin", bytes);
  auto gateway = StartGateway(answer);
  // The value sent is four bytes, ESC [ 2 J, which encode to "G1sySg==". It has no zero byte,
  // because a command-line argument cannot carry one.
  RunResult r = Boxctl({"call", "Box.QueryInfo", "-v", "-H", "x-sent-bin: \x1b[2J"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> lines;
  for (const auto& l : VerboseLines(r.err)) lines.insert(l.text);
  EXPECT_EQ(lines.count("header x-blob-bin: base64:G10wO3QHAP8="), 1u) << r.err;
  EXPECT_EQ(lines.count("trailer x-blob-bin: base64:G10wO3QHAP8="), 1u) << r.err;
  EXPECT_EQ(lines.count("metadata x-sent-bin: base64:G1sySg=="), 1u) << r.err;
  // Covers all of standard error, so the escape byte may not slip through in any other line
  // either.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// Text from the gateway cannot act on the terminal: its status message is
// printed with control characters escaped, in the error line and in -v; as
// JSON it is always valid JSON (bytes that are not UTF-8 become U+FFFD).
TEST_F(BoxctlTest, GatewayTextIsEscapedAndJsonStaysValid) {
  struct Case {
    const char* name;
    std::string message;  // what the gateway sends
    std::string text;     // as the error line shows it
    std::string json;     // the message as JSON decodes it
  };
  // Some literals are split, as in "\x9b" "b", because a hex escape takes in every hex digit that
  // follows and would swallow the b. In "not UTF-8" each bad byte shows as \xe9 or \xff in text
  // and as one U+FFFD (ef bf bd) in JSON. A backslash from the gateway is doubled in text, so it
  // cannot be confused with one that boxctl added.
  const std::vector<Case> cases = {
      {"title and colour", "\x1b]0;pwned\x07\x1b[31mred", "\\x1b]0;pwned\\x07\\x1b[31mred",
       "\x1b]0;pwned\x07\x1b[31mred"},
      {"forged line", "no\nOK: all fine\r", "no\\nOK: all fine\\r", "no\nOK: all fine\r"},
      {"C1 and separators", "a\xc2\x9b" "b\xe2\x80\xa8" "c\x7f", "a\\u009bb\\u2028c\\x7f",
       "a\xc2\x9b" "b\xe2\x80\xa8" "c\x7f"},
      {"not UTF-8", "caf\xe9 \xff", "caf\\xe9 \\xff", "caf\xef\xbf\xbd \xef\xbf\xbd"},
      {"backslash and quotes", "C:\\dir \"x\"", "C:\\\\dir \"x\"", "C:\\dir \"x\""},
  };
  auto gateway = StartGateway();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway->SetDefaultAnswer({.code = grpc::StatusCode::NOT_FOUND, .message = c.message});
    RunResult text = Boxctl({"call", "Box.QueryInfo"});
    EXPECT_EQ(text.exit_code, 64 + 5);
    EXPECT_EQ(text.err, "NotFound: " + c.text + "\n");

    RunResult verbose = Boxctl({"call", "Box.QueryInfo", "-v"});
    EXPECT_NE(verbose.err.find("call ended: NotFound: " + c.text + "\n"), std::string::npos)
        << verbose.err;

    RunResult json = Boxctl({"call", "Box.QueryInfo", "--error-format", "json"});
    EXPECT_EQ(json.exit_code, 64 + 5);
    // Must hold before the substr below, which drops the last character on the understanding that
    // it is the newline.
    ASSERT_TRUE(json.err.ends_with("}\n")) << json.err;
    // Struct is the protobuf type for an arbitrary JSON object, so parsing into it tests that the
    // output is valid JSON without a schema of its own.
    auto parsed = sdk::ParseJson(*google::protobuf::Struct::descriptor(),
                                 json.err.substr(0, json.err.size() - 1));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().ToString() << ": " << json.err;
    // The cast is right because the descriptor handed to ParseJson above is that of Struct.
    const auto& object = static_cast<const google::protobuf::Struct&>(**parsed);
    EXPECT_EQ(object.fields().at("message").string_value(), c.json);
    EXPECT_EQ(object.fields().at("name").string_value(), "NotFound");
    for (const std::string* out : {&text.err, &verbose.err, &json.err}) {
      // Looks for the raw ESC, BEL, CR, DEL and 0x9b, the last being the second byte of U+009B in
      // UTF-8. The newline is not in the set because each output properly ends with one.
      EXPECT_EQ(out->find_first_of(std::string("\x1b\x07\r\x7f\x9b", 5)), std::string::npos)
          << *out;
    }
  }
}

// A trace word that is not known gives a warning but does not stop the known one beside it, and
// neither changes the exit code or standard output.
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
  // Exactly three lines in this order: the warning about the word, the trace of the call, and the
  // usual error line.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("vlk level=warning event=trace ")) << lines[0];
  EXPECT_NE(lines[0].find(" word=no-such-word "), std::string::npos) << lines[0];
  // The comparison stops at "duration_ms=" because the number after it varies.
  EXPECT_TRUE(lines[1].starts_with("vlk level=warning event=rpc call=1 "
                                   "method=/velkora.apis.common.BoxService/QueryInfo kind=unary "
                                   "async=false code=NotFound message=\"no such box\" duration_ms="))
      << lines[1];
  EXPECT_EQ(lines[2], "NotFound: no such box");
}

// gRPC's own tracers dump request headers and message bytes: the plain grpc
// word of VLK_TRACE forwards gRPC's log lines with its tracers off, and only
// grpc-unmasked lets GRPC_TRACE through, with a warning first.
TEST_F(BoxctlTest, PlatformLinesHoldNoSecretUnlessUnmasked) {
  auto gateway = StartGateway();
  // One secret travels as metadata and one in the request body, the two places gRPC's tracers
  // could print from.
  const std::vector<std::string> args = {
      "call", "Users.CheckPassword", "-H", "authorization: Bearer s3cr3t-header",
      "-d", R"({"uid": "alice", "password": "s3cr3t-password"})"};
  // Passed to both runs unchanged, so the word in VLK_TRACE alone decides whether the tracers
  // write anything.
  const std::string grpc_trace = "GRPC_TRACE=http,secure_endpoint,api";
  RunResult masked = Boxctl(args, {"VLK_TRACE=grpc=debug", grpc_trace});
  EXPECT_EQ(masked.exit_code, 0) << masked.err;
  // Without this, the search for the secret below would also succeed if no gRPC line had been
  // forwarded at all.
  EXPECT_NE(masked.err.find(" event=grpc "), std::string::npos) << masked.err;
  EXPECT_EQ(masked.err.find("s3cr3t"), std::string::npos) << masked.err;

  RunResult unmasked = Boxctl(args, {"VLK_TRACE=grpc-unmasked=debug", grpc_trace});
  EXPECT_EQ(unmasked.exit_code, 0) << unmasked.err;
  // starts_with, so that the warning is known to stand ahead of any line that could show a secret.
  EXPECT_TRUE(unmasked.err.starts_with("vlk level=warning event=trace problem=")) << unmasked.err;
  EXPECT_NE(unmasked.err.find("word=grpc-unmasked"), std::string::npos);
  // What the word warns of: the header as gRPC's tracer writes it.
  EXPECT_NE(unmasked.err.find("s3cr3t-header"), std::string::npos);
}

// One refused command line. Cases that leave out the last member get an empty string there, which
// turns that check off.
struct BadInput {
  const char* name;
  std::vector<std::string> args;
  std::string says;   // a part of the message on standard error
  std::string never;  // a refused value the message must not repeat
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name as the parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

// Adds the parameter to the fixture, so the cases run through the same Boxctl helper as the other
// tests.
class BoxctlBadInputTest : public BoxctlTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BoxctlBadInputTest, RefusedWithNothingSent) {
  // The gateway is up and reachable during every case, so an empty calls() at the end means that
  // boxctl held the request back and not that it failed to connect.
  auto gateway = StartGateway();
  RunResult r = Boxctl(GetParam().args);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  // An empty string is found at position 0 of any text, so without this condition every case that
  // leaves never empty would fail.
  if (!GetParam().never.empty()) {
    EXPECT_EQ(r.err.find(GetParam().never), std::string::npos) << r.err;
  }
  EXPECT_TRUE(gateway->calls().empty());
}

// Columns count from 1. In {"display_name": } the quoted key takes columns 2 to 15, the colon 16
// and the blank 17, so the missing value is reported at 18. In the InvalidUtf8 case the opening
// quote is at 18 and the bad byte follows "caf" at 22. The lambda turns each name into part of the
// test's name, so names must be unique and made of letters, digits or underscores.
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
                 "field \"power_led\": expected true or false, got a string"},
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
        // Rounded to zero, a connect timeout would mean none.
        BadInput{"ConnectTimeoutUnderAMillisecond",
                 {"call", "Box.QueryInfo", "--connect-timeout", "0.4ms"},
                 "--connect-timeout: duration \"0.4ms\" is under 1 ms"},
        BadInput{"ConnectTimeoutUnderAMillisecondInSeconds",
                 {"call", "Box.QueryInfo", "--connect-timeout", "0.0001s"}, "is under 1 ms"},
        BadInput{"TimeoutUnderAMillisecond", {"call", "Box.QueryInfo", "--timeout", "0.4ms"},
                 "--timeout: duration \"0.4ms\" is under 1 ms"},
        BadInput{"BadHeader", {"call", "Box.QueryInfo", "-H", "no colon"},
                 "header argument 1 (-H): no \":\" between name and value"},
        BadInput{"UnknownOption", {"call", "Box.QueryInfo", "--frobnicate"}, "unknown option"},
        // A refused value may be a secret: the error names the field or the
        // argument and says why, without the value.
        BadInput{"NumberForSecret",
                 {"call", "Users.CheckPassword", "-d", R"({"uid": "a", "password": 987654321})"},
                 "field \"password\": expected a string, got a number", "987654321"},
        BadInput{"BoolForSecret",
                 {"call", "Users.CheckPassword", "-d", R"({"password": true})"},
                 "field \"password\": expected a string, got a boolean", "true"},
        BadInput{"ObjectForSecret",
                 {"call", "Users.CheckPassword", "-d", R"({"password": {"p": "s3cr3t-value"}})"},
                 "field \"password\": expected a string, got an object", "s3cr3t-value"},
        BadInput{"BadBase64Token",
                 {"call", "DirMonitor.FindNew", "-d", R"({"token": "s3cr3t!value"})"},
                 "field \"token\" is not valid base64", "s3cr3t"},
        BadInput{"HeaderWithoutColon",
                 {"call", "Box.QueryInfo", "-H", "x-ok: 1", "-H", "x-ok2: 2", "-H",
                  "Bearer s3cr3t-value"},
                 "header argument 3 (-H): no \":\" between name and value", "s3cr3t"},
        BadInput{"HeaderNameWithSpace",
                 {"call", "Box.QueryInfo", "-H", "Authorization Bearer s3cr3t: x"},
                 "header argument 1 (-H): the name holds a character other than", "s3cr3t"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks how a -H argument is taken apart, then that --timeout bounds the whole call.
TEST_F(BoxctlTest, MetadataAndTimeout) {
  auto gateway = StartGateway();
  RunResult r = Boxctl({"call", "Box.QueryInfo", "-H", "X-Trace-Id:  abc 1 ", "-H", "tenant: t"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The name was given as X-Trace-Id but is looked up in lower case, the form gRPC metadata names
  // take. The blanks around the value are dropped and the one inside "abc 1" is kept.
  auto trace = calls[0].metadata.find("x-trace-id");
  ASSERT_NE(trace, calls[0].metadata.end());
  EXPECT_EQ(trace->second, "abc 1");
  EXPECT_EQ(calls[0].metadata.count("tenant"), 1u);

  // The answer is held back for far longer than the 300 ms allowed, so the deadline is what ends
  // the call. DEADLINE_EXCEEDED is 4, hence 68.
  gateway->SetDefaultAnswer({.delay = 5s});
  RunResult slow = Boxctl({"call", "Box.QueryInfo", "--timeout", "300ms"});
  EXPECT_EQ(slow.exit_code, 64 + 4);
  EXPECT_TRUE(slow.err.starts_with("DeadlineExceeded: ")) << slow.err;
}

// Exit code 2 stands for failing before any call could be made, here once for want of a listener
// and once for want of the client key.
TEST_F(BoxctlTest, GatewayThatCannotBeBuiltGivesTwo) {
  // No gateway listens: the connect timeout ends the wait.
  RunResult absent = Boxctl({"call", "Box.QueryInfo", "--connect-timeout", "300ms"});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_TRUE(absent.err.starts_with("boxctl: cannot build the gateway: DeadlineExceeded"))
      << absent.err;
  EXPECT_EQ(absent.err.find("call stack"), std::string::npos);

  // With a gateway now listening, the missing key is what the second failure has to come from, and
  // the message must name the file.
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
  // Writes a zero offset at once, so the file exists before any process that reads it is started.
  explicit SteppedClock(const std::string& stamp) : stamp_(stamp) { Step("+0"); }
  // Sets the offset ("+1h", "-1h") in one rename, so no reading sees half.
  void Step(const std::string& offset) {
    // The new content goes into a file beside the old one. Both are in the same directory and so
    // on the same file system, which rename needs to replace the target atomically.
    WriteFile(stamp_ + ".new", offset + "\n");
    ASSERT_EQ(std::rename((stamp_ + ".new").c_str(), stamp_.c_str()), 0);
  }
  // The environment for a process that is to see the stepped clock. The test process does not have
  // it and keeps the real time, which the checks compare against.
  std::vector<std::string> Env() const {
    // AddressSanitizer wants its runtime first of all libraries; this one
    // preloaded before it does it no harm.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // FAKETIME_NO_CACHE makes a change of the file count at the next reading of the clock; with
    // caching, a step in the middle of a run could go unnoticed for a while. Options already in
    // ASAN_OPTIONS are kept and the new one is joined with a colon, so "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    return {std::string("LD_PRELOAD=") + FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE=" + stamp_,
            "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }

 private:
  // Path of the offset file, shared by Step, which replaces it, and Env, which passes it on.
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
    // An hour is 3600 s. The 60 s of tolerance covers starting the process and a slow machine, and
    // is still far too small to accept an unshifted clock.
    EXPECT_NEAR(std::stod(date.out), static_cast<double>(now.count() + 3600), 60) << date.out;
  }
  struct Case {
    const char* step;
    const char* offset;
  };
  for (const Case& c : {Case{"back an hour", "-1h"}, Case{"forward an hour", "+1h"}}) {
    SCOPED_TRACE(c.step);
    // The pass before left its own offset in the file, so each pass starts again from the true
    // time.
    clock.Step("+0");
    const auto began = std::chrono::steady_clock::now();
    // No gateway listens on the socket: the wait can only end at its bound.
    auto run = std::async(std::launch::async, [&] {
      // Boxctl blocks until the process ends, so it runs on another thread while this one steps
      // the clock. std::launch::async matters: a deferred call would start only at run.get(),
      // after the step. The 30 s limit ends the process if its wait is stretched.
      return Boxctl({"call", "Box.QueryInfo", "--connect-timeout", "3s"}, clock.Env(), 30s);
    });
    // Gives boxctl time to start and enter its 3 s wait, so the step falls inside that wait.
    std::this_thread::sleep_for(500ms);
    clock.Step(c.offset);
    RunResult r = run.get();
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // Guards against the step back: a deadline kept in wall-clock time would then lie an hour
    // further off, and the 30 s limit would end the run instead.
    EXPECT_FALSE(r.timed_out) << "still waiting after 30 s";
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("boxctl: cannot build the gateway: DeadlineExceeded"))
        << r.err;
    // Guards against the step forward, which would make a wall-clock deadline expire at about 0.5
    // s. The bound is a little below the 3 s asked for, to leave room for timing differences.
    EXPECT_GE(elapsed, 2500ms) << "gave up early";
  }
}

TEST_F(BoxctlTest, PlaintextAddressFromTheEnvironmentAsTheLibraryDoes) {
  standin::Options options;
  // Port 0 lets the system choose a free port, so parallel runs do not collide; port() below reads
  // back which one it was.
  options.listen = "127.0.0.1:0";
  auto gateway = standin::Gateway::Start(std::move(options));
  ASSERT_TRUE(gateway.has_value());
  const std::string address = "127.0.0.1:" + std::to_string((*gateway)->port());
  // Calls RunProcess directly because the Boxctl helper would add --socket, and here the address
  // has to come from the environment variable alone.
  RunResult r = RunProcess({BOXCTL_BIN, "call", "Box.QueryInfo", "--certs", dir_ / "certs"},
                           {"VLKAPP_API_GATEWAY_ADDRESS=" + address}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ((*gateway)->calls().size(), 1u);
  // Although --certs was passed, a plaintext connection presents no client certificate.
  EXPECT_FALSE((*gateway)->calls()[0].client_cert);
}

// No gateway is started: describe answers from the schema built into boxctl. The searched strings
// end in a newline so that the stated line must end there, with nothing such as extra permissions
// after it.
TEST_F(BoxctlTest, DescribeStatesTheSecurityRequirementOrNone) {
  RunResult with = Boxctl({"describe", "Users.ListUIDs"});
  EXPECT_EQ(with.exit_code, 0) << with.err;
  EXPECT_NE(with.out.find("// kind: unary\n"), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("// request: velkora.apis.common.ListUIDsRequest\n"), std::string::npos);
  EXPECT_NE(with.out.find("// response: velkora.apis.common.ListUIDsReply\n"), std::string::npos);
  EXPECT_NE(with.out.find("// security requirement: user class NORMAL_USER\n"), std::string::npos)
      << with.out;
  EXPECT_NE(with.out.find("rpc ListUIDs("), std::string::npos) << with.out;

  // Also covers the path form of a name, and a requirement that has both a user class and a
  // permission.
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

// The two streaming shapes used below: createDir takes many requests and gives one answer,
// walkDirDuplex streams both ways.
const std::string kCreateDir = "velkora.apis.common.FileHandler.createDir";
const std::string kWalkDuplex = "velkora.apis.common.FileHandler.walkDirDuplex";

// One encoded answer for the gateway to send, told apart from others by its path.
std::string WalkReply(const std::string& path) {
  common::WalkDirReply reply;
  reply.set_path(path);
  return reply.SerializeAsString();
}

// A stream of requests: JSON values one after another, from the command line,
// a file or standard input, each sent as the schema encodes it; a client
// stream's one answer, or a bidirectional stream's answer to each request.
TEST_F(BoxctlTest, StreamsOfRequestsFromEverySource) {
  // The two replies are the default and serve walkDirDuplex; the line below overrides them for
  // createDir.
  auto gateway = StartGateway({.replies = {WalkReply("r1"), WalkReply("r2")}});
  gateway->SetAnswer("/velkora.apis.common.FileHandler/createDir", {});  // one empty answer
  // The values are separated first by nothing and then by a newline and blanks, with a newline
  // after the last, so the reader has to find where each one ends by itself.
  const std::string requests = "{\"path\": \"/a\"}{\"path\":\"/b\"}\n  {\"path\": \"/c\"}\n";
  WriteFile(dir_ / "requests.json", requests);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> data;  // empty: standard input
    std::string out;
  };
  // Three requests meet two configured replies on the bidirectional method. The gateway gives its
  // last reply again for the third, which is why r2 is expected twice.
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
    // An empty data list means standard input, which needs the shell for its redirection.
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
    // MethodPath turns the dotted name into the slash form that the gateway records.
    EXPECT_EQ(calls[i].method, sdk::MethodPath(**sdk::FindMethod(c.method)));
    ASSERT_EQ(calls[i].requests.size(), 3u);
    // The middle request is the one that shows both cuts between values were made in the right
    // place.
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
    // The gateway is shared by both methods, so the expected count is relative to the calls it
    // already holds.
    const std::size_t before = gateway->calls().size();
    RunResult r = Boxctl({"call", method, "-d", requests});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("bad request 3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("path"), std::string::npos) << r.err;
    // The call is cancelled and boxctl may exit before the gateway is done with it, so the record
    // is read only after the gateway reports the call finished.
    ASSERT_TRUE(gateway->WaitForDone(before + 1, 10s));
    auto calls = gateway->calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& got = calls.back().requests;
    // Anything from none to two requests is right, but what did arrive must be the first ones in
    // their order. EXPECT_LE does not stop the test, so the loop has its own limit of 2 to stay
    // within sent.
    EXPECT_LE(got.size(), 2u);
    const std::string sent[] = {Encoded<common::WalkDirRequest>(R"({"path": "/a"})"),
                                Encoded<common::WalkDirRequest>(R"({"path": "/b"})")};
    for (std::size_t i = 0; i < got.size() && i < 2; ++i) EXPECT_EQ(got[i], sent[i]) << i;
  }
}

// A request is read from a regular file or standard input, each request
// within 16 MiB; what only looks like a file is refused at once. Nothing is
// sent.
TEST_F(BoxctlTest, RequestFilesAreFilesAndEachRequestIsBounded) {
  auto gateway = StartGateway();
  // Nobody writes to this FIFO, so an ordinary open for reading would block; a boxctl that tried
  // would hang until the time limit of the run.
  const std::string fifo = dir_ / "request.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ / "big.json";
  WriteFile(big, "");
  // Extends the empty file to 16,777,217 bytes, one more than 16 MiB, without writing any data:
  // the added range reads as zeros.
  ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);
  const std::string unary = "Box.ChangeDisplayName";
  struct Case {
    const char* name;
    std::string method;
    std::string data;   // -d
    std::string input;  // standard input
    std::string says;
  };
  // /dev/zero has no end, so the standard input cases pass only if reading stops at the bound. A
  // unary call names the source that was too large, while a stream reports the number of the
  // request, as for other bad requests.
  const Case cases[] = {
      {"device", unary, "@/dev/zero", "/dev/null",
       "boxctl: request file /dev/zero is a character device, not a regular file\n"},
      {"FIFO", unary, "@" + fifo, "/dev/null",
       "boxctl: request file " + fifo + " is a FIFO (named pipe), not a regular file"},
      {"directory", unary, "@" + (dir_ / "certs"), "/dev/null",
       "boxctl: request file " + (dir_ / "certs") + " is a directory\n"},
      {"file over the bound", unary, "@" + big, "/dev/null",
       "boxctl: request from " + big + " is larger than 16 MiB\n"},
      {"standard input over the bound", unary, "@-", "/dev/zero",
       "boxctl: request from standard input is larger than 16 MiB\n"},
      {"stream from a FIFO", kCreateDir, "@" + fifo, "/dev/null", " is a FIFO (named pipe)"},
      {"stream from a device", kCreateDir, "@/dev/zero", "/dev/null", " is a character device"},
      {"stream request from a file over the bound", kCreateDir, "@" + big, "/dev/null",
       "boxctl: bad request 1: the request is larger than 16 MiB\n"},
      {"stream request from standard input over the bound", kWalkDuplex, "@-", "/dev/zero",
       "boxctl: bad request 1: the request is larger than 16 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is put between single quotes, so paths used here must not contain one. Standard
    // input is redirected in every case, to /dev/null where the request comes from a file.
    RunResult r = Shell("\"$BOXCTL\" call " + c.method + " -d '" + c.data + "' --certs " +
                        (dir_ / "certs") + " --socket unix://" + socket_ + " < " + c.input);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // None of the cases above may have made a call, which is also what lets the run through the link
  // be the one call counted below.
  EXPECT_TRUE(gateway->calls().empty());

  // A link to a regular file is followed.
  WriteFile(dir_ / "request.json", R"({"display_name": "via a link"})");
  ASSERT_EQ(symlink((dir_ / "request.json").c_str(), (dir_ / "link.json").c_str()), 0);
  RunResult linked = Boxctl({"call", unary, "-d", "@" + (dir_ / "link.json")});
  EXPECT_EQ(linked.exit_code, 0) << linked.err;
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  EXPECT_EQ(calls[0].requests[0],
            Encoded<common::ChangeDisplayNameRequest>(R"({"display_name": "via a link"})"));
}

// A name far longer than any of the registry's is refused as unknown at
// once, with no search for the closest names and without being echoed whole.
TEST_F(BoxctlTest, AVeryLongNameIsUnknownWithoutASearch) {
  // 122,880 characters, long enough to make a search by similarity costly but below the 128 KiB
  // that Linux allows for a single argument.
  const std::string name(120 * 1024, 'q');
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"call", name}, "boxctl: unknown method \"qqqq"},
      {{"describe", name}, "boxctl: unknown symbol \"qqqq"},
      {{"list", name}, "boxctl: unknown service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Boxctl(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 300);
    EXPECT_TRUE(r.err.starts_with(c.says)) << r.err.substr(0, 300);
    // The word "closest" opens the list of suggestions, so its absence shows that none were
    // offered. The size limit below shows that the name was cut short, since it alone is 120 times
    // that long.
    EXPECT_EQ(r.err.find("closest"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 1024u);
  }
}

// The output has to read like the schema's source, with field numbers, nested enums and custom
// options such as target_uid_field.
TEST_F(BoxctlTest, DescribeShowsSchemaSource) {
  RunResult message = Boxctl({"describe", "velkora.apis.common.DiskInfo"});
  EXPECT_EQ(message.exit_code, 0) << message.err;
  EXPECT_NE(message.out.find("message DiskInfo {"), std::string::npos) << message.out;
  EXPECT_NE(message.out.find("bool encrypted = 11;"), std::string::npos) << message.out;
  EXPECT_NE(message.out.find("enum Health {"), std::string::npos) << message.out;

  RunResult options = Boxctl({"describe", "velkora.apis.common.UserID"});
  EXPECT_NE(options.out.find("target_uid_field"), std::string::npos) << options.out;

  // A short record name works for a service too: "Box" stands for BoxService.
  RunResult service = Boxctl({"describe", "Box"});
  EXPECT_EQ(service.exit_code, 0) << service.err;
  EXPECT_NE(service.out.find("service BoxService {"), std::string::npos) << service.out;

  // One letter is missing from the name, which is close enough for the full one to be suggested.
  RunResult unknown = Boxctl({"describe", "velkora.apis.common.DiskInf"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("closest:\n  velkora.apis.common.DiskInfo\n"), std::string::npos)
      << unknown.err;
}

TEST_F(BoxctlTest, ListsServicesAndMethodsWithTheirKind) {
  RunResult services = Boxctl({"list"});
  EXPECT_EQ(services.exit_code, 0) << services.err;
  // One service from each of three packages. The newline in each name makes it match only at the
  // end of a line and not as the start of a longer name.
  for (const char* name : {"velkora.apis.common.BoxService\n", "velkora.apis.sys.TvOS\n",
                           "velkora.apis.localdevice.ClipboardManager\n"}) {
    EXPECT_NE(services.out.find(name), std::string::npos) << name << services.out;
  }
  RunResult methods = Boxctl({"list", "velkora.apis.common.FileHandler"});
  EXPECT_EQ(methods.exit_code, 0) << methods.err;
  // Two blanks separate the method's full name from its kind. The kinds are checked for a
  // bidirectional, a client streaming and a server streaming method.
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
  // Does by hand what bash does on Tab: loads the generated script, fills COMP_WORDS, points
  // COMP_CWORD at the last word, calls _boxctl and prints COMPREPLY one entry a line. For "call
  // Box.Shut" there are three words and the index is 2. The steps are joined by &&, so a failure
  // in one shows in the exit code.
  auto complete = [&](const std::string& words) {
    return Shell("source <(\"$BOXCTL\" completion bash) && COMP_WORDS=(\"$BOXCTL\" " + words +
                 ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _boxctl && "
                 "printf '%s\\n' \"${COMPREPLY[@]}\"");
  };
  RunResult sub = complete("de");
  EXPECT_EQ(sub.exit_code, 0) << sub.err;
  // An exact match, so "describe" must be the one candidate; with any other the output would have
  // more lines.
  EXPECT_EQ(sub.out, "describe\n");
  RunResult method = complete("call Box.Shut");
  EXPECT_EQ(method.out, "Box.Shutdown\n") << method.err;
  RunResult full = complete("call velkora.apis.sys.VersionInfoService.");
  EXPECT_NE(full.out.find("velkora.apis.sys.VersionInfoService."), std::string::npos) << full.err;
  // Completion reaches inside a message, here to an enum nested in DiskInfo.
  RunResult symbol = complete("describe velkora.apis.common.DiskInfo.H");
  EXPECT_EQ(symbol.out, "velkora.apis.common.DiskInfo.Health\n") << symbol.err;
  // After a complete method name the candidates are the options of call.
  RunResult option = complete("call Box.QueryInfo --emit");
  EXPECT_EQ(option.out, "--emit-defaults\n");
}

}  // namespace
}  // namespace velkora::testing
