// The call trace (switched on from VLK_TRACE), the log sink and the
// per-method statistics, against the stand-in gateway.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "common/message.pb.h"
#include "common/users.pb.h"
#include "sdk/json.h"
#include "sdk/observe.h"
#include "tests/support/async.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
namespace common = velkora::apis::common;
namespace pb = google::protobuf;

// Checks what the sdk tells an operator about its calls: trace records, per-method statistics and
// JSON with secrets hidden. The gateway tests build a connection, with the trace words in the
// environment only while it is made, run calls against a scripted gateway, then compare what a
// Sink collected or what sdk::GetStatistics returns with the script. Records can arrive from other
// threads, so Sink locks its lists, and WaitFor must come before reading anything that a returned
// call does not already guarantee. ParseLine and ParsePrometheus are small independent readers
// that turn the two text forms back into data. The LogLine, Redaction and Json tests call the
// formatters and the parser directly, without a gateway.
const std::string kShutdown = "/velkora.apis.common.BoxService/Shutdown";
const std::string kQueryInfo = "/velkora.apis.common.BoxService/QueryInfo";
const std::string kLatest = "/velkora.apis.common.MessageService/LatestMessage";
const std::string kCheckPassword = "/velkora.apis.common.UserManager/CheckPassword";

// Reads a line of FormatLogRecord back: the level, the event and the fields in
// order, values unquoted. Fails the test on anything malformed.
std::vector<std::pair<std::string, std::string>> ParseLine(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(line.starts_with("vlk ")) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Starts after the four characters of "vlk ". For "vlk level=warning event=rpc" the first '=' is
  // at 9, so the key is "level", the value runs from 10 to the space at 17, and the next key
  // starts at 18.
  std::size_t i = 4;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) {
      ADD_FAILURE() << "no '=' after key at " << i << " in " << line;
      // ADD_FAILURE does not leave the function. Without the break, eq + 1 would wrap round to 0
      // and the scan would start over from the head of the line.
      break;
    }
    std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    // A quoted value may hold spaces and '=', so it is read up to the first quote that is not
    // escaped. An unquoted one simply ends at the next space.
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\') {
          const char e = line[i + 1];
          if (e == 'n') value += '\n';
          else if (e == 'r') value += '\r';
          else if (e == 't') value += '\t';
          else if (e == 'x') {
            // For \x01 the two hex digits start two characters after the backslash. This branch
            // steps over them, and the shared step of two below covers the backslash and the 'x',
            // four characters in all.
            value += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 2;
          } else {
            value += e;
          }
          i += 2;
        } else {
          value += line[i++];
        }
      }
      ++i;  // closing quote
    } else {
      const std::size_t end = line.find(' ', i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    out.emplace_back(std::move(key), std::move(value));
    // One space separates two fields. A space at the very end of the line would also be accepted
    // here, since the loop then just stops.
    if (i < line.size()) {
      EXPECT_EQ(line[i], ' ') << line;
      ++i;
    }
  }
  return out;
}

// Every record the library hands to the sink, with its thread's name.
class Sink {
 public:
  // The callback captures this, so the object must stay in place while it is installed; the
  // destructor takes the callback out again. Only one sink is set at a time, so two Sink objects
  // must not overlap in a test.
  Sink() {
    sdk::SetLogSink([this](const sdk::LogRecord& record) {
      std::lock_guard lock(mu_);
      records_.push_back(record);
      // The name is taken inside the callback, so it is that of the thread delivering the record
      // and not of the thread that made the call.
      threads_.insert(ThreadName());
      changed_.notify_all();
    });
  }
  ~Sink() { sdk::SetLogSink(nullptr); }

  // Returns copies in order of arrival, so a test can walk the result while further records come
  // in. Each call is a new snapshot, and two calls in a row may differ in length.
  std::vector<sdk::LogRecord> Events(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<sdk::LogRecord> out;
    for (const auto& r : records_) {
      if (r.event == event) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(const std::string& event, std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // The predicate counts from the first record on, so records that came before the wait count as
    // well. The result is true once there are n or more, and false if the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& r : records_) count += r.event == event;
      return count >= n;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(sdk::FormatLogRecord(r));
    return out;
  }
  std::set<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  // Guards records_ and threads_, which the callback writes on whatever thread logs while the test
  // thread reads them.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<sdk::LogRecord> records_;
  std::set<std::string> threads_;
};

// A key given twice keeps its last value. Tests read the map with [], where a missing key gives ""
// and is inserted, so absence has to be tested with count() before the key is read.
std::map<std::string, std::string> Fields(const sdk::LogRecord& record) {
  std::map<std::string, std::string> out;
  for (const auto& f : record.fields) out[f.key] = f.value;
  return out;
}

// A connected record built with VLK_TRACE set to the test's words.
class TraceTest : public GatewayTest {
 protected:
  // The variable is set only around Connect, so a connection made later in the same process does
  // not inherit the words. The 1 lets setenv replace a value that came from outside.
  void ConnectTraced(const char* words, standin::Options options) {
    setenv("VLK_TRACE", words, 1);
    Connect(std::move(options));
    unsetenv("VLK_TRACE");
  }
  void ConnectTraced(const char* words) { ConnectTraced(words, TlsOptions(TestPki().gateway)); }
  // The reference belongs to gateway_ and must not be kept past a reset of it.
  const sdk::Conn& conn() { return gateway_->connection(); }
  // As a member of the derived class it is built after the base part and destroyed before it. It
  // is thus installed before the test body connects, and removed before the base's members are
  // destroyed.
  Sink sink_;
};

TEST(LogLine, ValuesCannotBreakTheLineOrForgeKeys) {
  // Holds what could upset a key=value line: quotes, a newline followed by a forged record, a
  // backslash, a control byte and bytes that are not UTF-8. The space after \xfe matters to C++,
  // which would otherwise read the 'e' of "end" as a further hex digit.
  const std::string hostile = "no \"way\"\nvlk level=error event=forged code=OK \\ \x01 \xff\xfe end";
  sdk::LogRecord record{sdk::LogLevel::kWarning, "rpc",
                        {{"method", "/a.B/C"}, {"message", hostile}, {"empty", ""}, {"code", "OK"}}};
  const std::string line = sdk::FormatLogRecord(record);
  auto fields = ParseLine(line);
  // Six are the level, the event and the four fields of the record. The forged level, event and
  // code inside the message must not add to them.
  ASSERT_EQ(fields.size(), 6u) << line;
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"level", "warning"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"event", "rpc"}));
  EXPECT_EQ(fields[2].second, "/a.B/C");
  EXPECT_EQ(fields[3].first, "message");
  EXPECT_EQ(fields[3].second, hostile);
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ(fields[5], (std::pair<std::string, std::string>{"code", "OK"}));
  // A key that is not a plain word is not written as given.
  record.fields = {{"a b=c", "x"}};
  // Written as given, "a b=c" would read as a stray word and a field named b. The fixed name
  // replaces the key while the value is kept.
  EXPECT_EQ(sdk::FormatLogRecord(record), "vlk level=warning event=rpc invalid_key=x");
}

TEST_F(TraceTest, UnaryCallsSuccessErrorAndDeadline) {
  auto options = TlsOptions(TestPki().gateway);
  // The gateway's own text tries to add a code=OK field. It must come out inside message, with
  // code still PermissionDenied.
  options.answers[kQueryInfo] = {.code = grpc::StatusCode::PERMISSION_DENIED,
                                 .message = "not \"yours\"\ncode=OK"};
  // No answer ever comes, so only the caller's 200 ms deadline can end this call.
  options.answers["/velkora.apis.common.BoxService/GetTimeZone"] = {.never = true};
  ConnectTraced("rpc", std::move(options));

  ASSERT_TRUE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());
  EXPECT_FALSE(gateway_->Box.QueryInfo(sdk::Context(), {}).has_value());
  auto late = gateway_->Box.GetTimeZone(sdk::Context().WithTimeout(200ms), {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), sdk::StatusCode::DEADLINE_EXCEEDED);

  // The calls were made one after another on this thread, so the records are expected in the order
  // of the calls, and want[] relies on it.
  auto rpc = sink_.Events("rpc");
  ASSERT_EQ(rpc.size(), 3u);
  struct Want {
    std::string method, code, message;
    sdk::LogLevel level;
  };
  const Want want[] = {
      {kShutdown, "OK", "", sdk::LogLevel::kInfo},
      {kQueryInfo, "PermissionDenied", "not \"yours\"\ncode=OK", sdk::LogLevel::kWarning},
      {"/velkora.apis.common.BoxService/GetTimeZone", "DeadlineExceeded", late.error().message(),
       sdk::LogLevel::kWarning},
  };
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].method);
    auto f = Fields(rpc[i]);
    EXPECT_EQ(rpc[i].level, want[i].level);
    EXPECT_EQ(f["method"], want[i].method);
    EXPECT_EQ(f["kind"], "unary");
    EXPECT_EQ(f["async"], "false");
    EXPECT_EQ(f["code"], want[i].code);
    EXPECT_EQ(f["message"], want[i].message);
    EXPECT_EQ(f["attempts"], "1");
    // A request given as {} has no field set and encodes to no bytes at all.
    EXPECT_EQ(f["sent_bytes"], "0");
    EXPECT_EQ(f["received_bytes"], "0");
    // Only streams carry this field. count() is used because f["messages"] would insert an empty
    // entry and hide the difference.
    EXPECT_EQ(f.count("messages"), 0u);
    ids.insert(f["call"]);
    const double ms = std::stod(f["duration_ms"]);
    if (i == 2) {
      // The call waits out its 200 ms deadline; the lower bound leaves 50 ms for differences in
      // where the clocks start and stop.
      EXPECT_GE(ms, 150.0);
    } else {
      EXPECT_GE(ms, 0.0);
    }
    // The line reads back to the same fields, in the same order.
    auto parsed = ParseLine(sdk::FormatLogRecord(rpc[i]));
    // The line begins with level and event, which are not in the record's field list. Field k of
    // the record is therefore entry k + 2 of the parsed line.
    ASSERT_EQ(parsed.size(), rpc[i].fields.size() + 2);
    for (std::size_t k = 0; k < rpc[i].fields.size(); ++k) {
      EXPECT_EQ(parsed[k + 2].first, rpc[i].fields[k].key);
      EXPECT_EQ(parsed[k + 2].second, rpc[i].fields[k].value);
    }
  }
  // A set drops duplicates, so three entries mean that the three calls had three different ids.
  EXPECT_EQ(ids.size(), 3u);
  // Only what was asked for.
  EXPECT_TRUE(sink_.Events("rpc.message").empty());
  EXPECT_TRUE(sink_.Events("rpc.payload").empty());
}

TEST_F(TraceTest, CancelledStreamTracesItsMessagesAndItsEnd) {
  auto options = TlsOptions(TestPki().gateway);
  common::Msg msg;
  msg.set_id(7);
  msg.set_title("hello");
  // With hold the stream stays open after the two replies, so the third Recv below can end only
  // through the cancel and not through a normal end of stream.
  options.answers[kLatest] = {.replies = {msg.SerializeAsString(), msg.SerializeAsString()},
                              .hold = true};
  ConnectTraced("rpc-streams", std::move(options));

  sdk::Context ctx = sdk::Context().WithCancel();
  auto reader = gateway_->Message.LatestMessage(ctx, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  for (int i = 0; i < 2; ++i) {
    auto got = reader->Recv();
    // Recv has two layers: the outer one is empty on an error, the inner one on a normal end of
    // stream. A message needs both to be present.
    ASSERT_TRUE(got.has_value() && got->has_value());
  }
  ctx.Cancel();
  auto end = reader->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code(), sdk::StatusCode::CANCELLED);

  auto messages = sink_.Events("rpc.message");
  ASSERT_EQ(messages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto f = Fields(messages[i]);
    EXPECT_EQ(f["method"], kLatest);
    // The sequence starts at 1, so the message at index 0 has seq "1".
    EXPECT_EQ(f["seq"], std::to_string(i + 1));
    EXPECT_EQ(f["size"], std::to_string(msg.ByteSizeLong()));
    EXPECT_FALSE(f["at_ms"].empty());
  }
  auto rpc = sink_.Events("rpc");
  // However many messages a stream carries, the call itself gives one record, written when it
  // ends.
  ASSERT_EQ(rpc.size(), 1u);
  auto f = Fields(rpc[0]);
  EXPECT_EQ(f["method"], kLatest);
  EXPECT_EQ(f["kind"], "server_stream");
  // The trace spells the code with one l, unlike the enum name CANCELLED, so the two cannot be
  // compared as text.
  EXPECT_EQ(f["code"], "Canceled");
  EXPECT_EQ(f["message"], "context canceled");
  EXPECT_EQ(f["messages"], "2");
  EXPECT_EQ(f["received_bytes"], std::to_string(2 * msg.ByteSizeLong()));
  // The call id is what ties the message records to the record of their call.
  EXPECT_EQ(f["call"], Fields(messages[0])["call"]);

  auto stats = sdk::GetStatistics(conn());
  ASSERT_EQ(stats.methods.size(), 1u);
  EXPECT_EQ(stats.methods[0].streams_open, 0);
  EXPECT_EQ(stats.methods[0].messages_received, 2u);
  // outcomes is indexed by the numeric value of the status code.
  EXPECT_EQ(stats.methods[0].outcomes[static_cast<int>(sdk::StatusCode::CANCELLED)], 1u);
}

TEST_F(TraceTest, RestartOfTheGatewayShowsAsStateChangesAndAReconnection) {
  ConnectTraced("connection");
  ASSERT_TRUE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());
  ASSERT_TRUE(sink_.WaitFor("connection", 1));
  standin_.reset();  // the gateway goes away...
  auto not_ready = [&] {
    for (const auto& r : sink_.Events("connection")) {
      if (Fields(r)["state"] != "ready") return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !not_ready(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(not_ready());
  standin_ = StartGateway(TlsOptions(TestPki().gateway));  // ...and comes back
  // With WaitForReady the call waits for the channel to connect again where it would otherwise
  // fail at once on a broken one. The 20 s timeout keeps a failed restart from hanging the test.
  auto again = gateway_->Box.Shutdown(sdk::Context().WithTimeout(20s), {}, {sdk::WaitForReady()});
  ASSERT_TRUE(again.has_value()) << again.error().ToString();
  // The call may return before the reconnection is counted, so the counter is polled, at most 200
  // times 20 ms, or about 4 s.
  for (int i = 0; i < 200 && sdk::GetStatistics(conn()).reconnections == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sdk::GetStatistics(conn()).reconnections, 1u);

  std::vector<std::string> states;
  for (const auto& r : sink_.Events("connection")) states.push_back(Fields(r)["state"]);
  ASSERT_GE(states.size(), 3u);
  // The dial's own wait shows first: the new channel's state, then what the
  // wait saw of it. (Connecting may pass between two readings of a loaded
  // machine, so it is not required.)
  const auto first_ready = std::find(states.begin(), states.end(), "ready");
  ASSERT_NE(first_ready, states.end());
  EXPECT_TRUE(states.front() == "idle" || states.front() == "connecting") << states.front();
  EXPECT_EQ(states.back(), "ready");
  EXPECT_EQ(Fields(sink_.Events("connection").back())["reconnections"], "1");
  // One for the first connection and one for the connection after the restart. A third would mean
  // that the link dropped again or that a state was reported twice.
  EXPECT_EQ(std::count(states.begin(), states.end(), "ready"), 2);

  ASSERT_TRUE(gateway_->Close().ok());
  // states was filled before Close, so one record more than its size is the one that closing adds.
  ASSERT_TRUE(sink_.WaitFor("connection", states.size() + 1));
  auto last = Fields(sink_.Events("connection").back());
  EXPECT_EQ(last["state"], "shutdown");
  EXPECT_EQ(last["reason"], "connection closed");
}

TEST_F(TraceTest, TheWaitForAnAbsentGatewayShowsItsStates) {
  // Set by hand because ConnectTraced goes through the fixture's Connect, while here nothing must
  // be listening. The second word asks for the log lines of gRPC itself at debug level.
  setenv("VLK_TRACE", "connection,grpc=debug", 1);
  // The dial waits for the gateway until its context ends, so this timeout is also the time in
  // which a first connection attempt has to fail and be reported.
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(1500ms));
  unsetenv("VLK_TRACE");
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error().code(), sdk::StatusCode::DEADLINE_EXCEEDED);
  std::vector<std::string> states;
  for (const auto& r : sink_.Events("connection")) {
    auto fields = Fields(r);
    states.push_back(fields["state"]);
    // A failure says why: here, no socket at the gateway's path.
    if (fields["state"] == "transient_failure") {
      EXPECT_NE(fields["reason"].find("does not exist"), std::string::npos) << fields["reason"];
    }
  }
  EXPECT_NE(std::find(states.begin(), states.end(), "transient_failure"), states.end());
  // With nothing listening, a "ready" here would mean that the trace reports states the channel
  // never had.
  EXPECT_EQ(std::find(states.begin(), states.end(), "ready"), states.end());
  // The platform's own lines come through too, as records of their own.
  auto platform = sink_.Events("grpc");
  ASSERT_FALSE(platform.empty());
  EXPECT_FALSE(Fields(platform[0])["file"].empty());
}

TEST_F(TraceTest, PayloadsNeverShowSecrets) {
  ConnectTraced("payload");
  common::CheckPasswordRequest request;
  request.set_uid("alice");
  request.set_password("hunter2-secret");
  ASSERT_TRUE(gateway_->Users.CheckPassword(sdk::Context(), request).has_value());

  auto payloads = sink_.Events("rpc.payload");
  // A unary call gives two payload records, the request and then the reply.
  ASSERT_EQ(payloads.size(), 2u);
  auto sent = Fields(payloads[0]);
  EXPECT_EQ(sent["method"], kCheckPassword);
  EXPECT_EQ(sent["direction"], "sent");
  EXPECT_EQ(sent["type"], "velkora.apis.common.CheckPasswordRequest");
  // The field stays in its place and only its value is replaced, so a reader still sees that a
  // password was sent.
  EXPECT_EQ(sent["json"], R"({"uid":"alice","password":"REDACTED"})");
  EXPECT_EQ(sent["truncated"], "false");
  EXPECT_EQ(Fields(payloads[1])["direction"], "received");
  // Looks through every record in its final text form, so a leak through some other event or field
  // would also be found.
  for (const std::string& line : sink_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  EXPECT_TRUE(sink_.Events("rpc").empty());  // payload alone adds no call records
}

TEST_F(TraceTest, PayloadIsCutAtTheLimitTheVariableSets) {
  ConnectTraced("payload=16");
  common::CheckPasswordRequest request;
  request.set_uid(std::string(100, 'u'));
  ASSERT_TRUE(gateway_->Users.CheckPassword(sdk::Context(), request).has_value());
  auto sent = Fields(sink_.Events("rpc.payload").at(0));
  // The limit counts characters of the JSON text: {"uid":" takes 8 of them, which leaves room for
  // 8 of the 100 letters. The cut text is no longer valid JSON, which is why truncated has to say
  // so.
  EXPECT_EQ(sent["json"], R"({"uid":"uuuuuuuu)");
  EXPECT_EQ(sent["truncated"], "true");
}

TEST_F(TraceTest, UnknownWordIsReportedOnceAndTheRestWorks) {
  // Covers spaces around a word, the same unknown word twice, and a known word whose value is not
  // a number.
  ConnectTraced("rpc, nonsense-word-1 ,nonsense-word-1,payload=x");
  // The client side goes before the gateway it is connected to. The second connection then starts
  // from a new pair.
  gateway_.reset();
  standin_.reset();
  ConnectTraced("rpc,nonsense-word-1");
  auto reports = sink_.Events("trace");
  // Two reports for four bad words: the repeat within the first list and the one on the second
  // connection add nothing. A bad value is reported as the whole word, "payload=x".
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].level, sdk::LogLevel::kWarning);
  EXPECT_EQ(Fields(reports[0])["word"], "nonsense-word-1");
  EXPECT_EQ(Fields(reports[1])["word"], "payload=x");
  ASSERT_TRUE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());
  // The first connection made no call, so the single record comes from the second one and shows
  // that "rpc" still worked beside the unknown word.
  EXPECT_EQ(sink_.Events("rpc").size(), 1u);
}

TEST_F(TraceTest, TheSinkReceivesRecordsFromTheCompletionThreads) {
  ConnectTraced("rpc");
  constexpr int kThreads = 4, kCalls = 25;
  // Each callback holds a share of the outcomes, so a callback that runs after a failed ASSERT has
  // left the test still writes to live memory.
  auto outcomes = std::make_shared<Outcomes<google::protobuf::Empty>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        gateway_->Box.AsyncShutdown(sdk::Context(), {},
                                    [outcomes](auto outcome) { outcomes->Record(std::move(outcome)); });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(outcomes->WaitFor(kThreads * kCalls));
  // An outcome and its log record are separate events, and having all 100 outcomes does not prove
  // that all 100 records have arrived. Each is waited for on its own.
  ASSERT_TRUE(sink_.WaitFor("rpc", kThreads * kCalls));
  for (const auto& r : sink_.Events("rpc")) {
    auto f = Fields(r);
    EXPECT_EQ(f["async"], "true");
    EXPECT_EQ(f["code"], "OK");
  }
  EXPECT_TRUE(sink_.threads().contains("vlk-completion"));
}

TEST_F(TraceTest, StatisticsAddUpAfterCallsErrorsAndStreamsFromSeveralThreads) {
  auto options = TlsOptions(TestPki().gateway);
  options.answers[kQueryInfo] = {.code = grpc::StatusCode::NOT_FOUND, .message = "no"};
  common::Msg msg;
  msg.set_title("m");
  options.answers[kLatest] = {.replies = {msg.SerializeAsString(), msg.SerializeAsString(),
                                          msg.SerializeAsString()}};
  Connect(std::move(options));  // statistics need no trace

  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());
        EXPECT_FALSE(gateway_->Box.QueryInfo(sdk::Context(), {}).has_value());
        auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
        // An ASSERT inside the lambda returns from the lambda only. That thread stops its rounds,
        // and the test still joins it and goes on to the counts.
        ASSERT_TRUE(reader.has_value());
        while (true) {
          auto got = reader->Recv();
          ASSERT_TRUE(got.has_value());
          // Reading up to the empty inner value is what finishes the stream, so that it is counted
          // as an OK call and no longer as open.
          if (!got->has_value()) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A call on a closed connection counts too.
  ASSERT_TRUE(gateway_->Close().ok());
  EXPECT_FALSE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());

  const auto stats = sdk::GetStatistics(conn());
  ASSERT_EQ(stats.methods.size(), 3u);
  const std::uint64_t n = kThreads * kRounds;
  struct Want {
    std::string method;
    std::uint64_t calls;
    sdk::StatusCode code;
    std::uint64_t with_code;
    std::uint64_t messages;
  };
  // The order is that of the method names, which the snapshot must follow. With n = 4 * 20 = 80,
  // Shutdown has 81 calls of which 80 are OK, and LatestMessage has 240 messages. The reply of a
  // successful unary call counts as one message, and an error counts as none.
  const Want want[] = {
      {kQueryInfo, n, sdk::StatusCode::NOT_FOUND, n, 0},
      {kShutdown, n + 1, sdk::StatusCode::OK, n, n},
      {kLatest, n, sdk::StatusCode::OK, n, 3 * n},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = stats.methods[i];
    SCOPED_TRACE(m.method);
    EXPECT_EQ(m.method, want[i].method);
    EXPECT_EQ(m.calls_started, want[i].calls);
    EXPECT_EQ(m.calls_finished, want[i].calls);
    EXPECT_EQ(m.outcomes[static_cast<int>(want[i].code)], want[i].with_code);
    std::uint64_t outcomes = 0, latencies = 0;
    for (auto o : m.outcomes) outcomes += o;
    for (auto l : m.latency) latencies += l;
    // Each finished call must fall into exactly one outcome and one latency bucket, so both sums
    // equal the number of calls, the failed ones included.
    EXPECT_EQ(outcomes, want[i].calls);
    EXPECT_EQ(latencies, want[i].calls);
    EXPECT_EQ(m.messages_received, want[i].messages);
    EXPECT_EQ(m.streams_open, 0);
    EXPECT_LE(m.Percentile(0.5), m.Percentile(0.9));
    EXPECT_LE(m.Percentile(0.9), m.Percentile(0.99));
    EXPECT_GT(m.Percentile(0.5).count(), 0);
  }
  // Entry 1 is Shutdown, and this is the one call made after Close.
  EXPECT_EQ(stats.methods[1].outcomes[static_cast<int>(sdk::StatusCode::UNAVAILABLE)], 1u);
  EXPECT_EQ(stats.methods[2].bytes_received, 3 * n * msg.ByteSizeLong());
  EXPECT_NE(stats.ToText().find(kLatest), std::string::npos);
}

// The Prometheus text format, read back: sample name, labels, value.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

std::vector<Sample> ParsePrometheus(const std::string& text) {
  std::vector<Sample> out;
  std::istringstream in(text);
  std::string line;
  // Families whose TYPE line has been read. A sample is checked against this set, so the check
  // also covers the order of the lines.
  std::set<std::string> typed;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      typed.insert(name);
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    Sample s;
    const std::size_t brace = line.find('{');
    EXPECT_NE(brace, std::string::npos) << line;
    s.name = line.substr(0, brace);
    // For {method="/a",code="OK"} each round starts at a key, reads the value from two characters
    // after the '=' and stops at its closing quote, then steps over that quote and a comma if one
    // follows.
    std::size_t i = brace + 1;
    while (line[i] != '}') {
      const std::size_t eq = line.find('=', i);
      std::string key = line.substr(i, eq - i);
      EXPECT_EQ(line[eq + 1], '"') << line;
      std::string value;
      for (i = eq + 2; line[i] != '"'; ++i) {
        // Steps over the backslash and takes the next character as it is, so an escaped quote does
        // not end the value.
        if (line[i] == '\\') ++i;
        value += line[i];
      }
      s.labels[key] = value;
      ++i;
      if (line[i] == ',') ++i;
    }
    // i stands on the '}', and the number starts after it and one space.
    s.value = std::stod(line.substr(i + 2));
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // The samples of a histogram carry a suffix that its TYPE line lacks:
      // vlk_client_call_duration_seconds_count belongs to vlk_client_call_duration_seconds. The
      // suffix is dropped only if the shorter name was declared, so a plain metric that happens to
      // end this way keeps its name.
      if (family.ends_with(suffix) && typed.contains(family.substr(0, family.size() - std::strlen(suffix)))) {
        family.resize(family.size() - std::strlen(suffix));
      }
    }
    EXPECT_TRUE(typed.contains(family)) << "sample before its TYPE: " << line;
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(TraceTest, PrometheusFormReadsBackToTheSnapshot) {
  auto options = TlsOptions(TestPki().gateway);
  options.answers[kQueryInfo] = {.code = grpc::StatusCode::NOT_FOUND, .message = "no"};
  Connect(std::move(options));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(gateway_->Box.Shutdown(sdk::Context(), {}).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gateway_->Box.QueryInfo(sdk::Context(), {}).has_value());
  const auto stats = sdk::GetStatistics(conn());
  const auto samples = ParsePrometheus(stats.ToPrometheus());

  auto value = [&](const std::string& name, std::map<std::string, std::string> labels) {
    for (const Sample& s : samples) {
      // All labels must match, not just those of interest, so a sample with an unexpected extra
      // label is reported as missing.
      if (s.name == name && s.labels == labels) return s.value;
    }
    ADD_FAILURE() << "no sample " << name;
    // Written as -1.0 because both returns of the lambda must have the same type, double.
    return -1.0;
  };
  EXPECT_EQ(value("vlk_client_calls_started_total", {{"method", kShutdown}}), 5);
  EXPECT_EQ(value("vlk_client_calls_finished_total", {{"method", kShutdown}, {"code", "OK"}}), 5);
  EXPECT_EQ(value("vlk_client_calls_finished_total", {{"method", kQueryInfo}, {"code", "NotFound"}}),
            3);
  EXPECT_EQ(value("vlk_client_call_duration_seconds_count", {{"method", kQueryInfo}}), 3);
  EXPECT_EQ(value("vlk_client_reconnections_total", {{"target", stats.target}}), 0);
  // Buckets are cumulative, rising with le, and end at the count.
  for (const std::string& method : {kShutdown, kQueryInfo}) {
    double previous_le = 0, previous = 0;
    bool inf = false;
    for (const Sample& s : samples) {
      // The name is compared first because at() throws on a missing label, and the reconnections
      // sample, for one, is looked up by target alone.
      if (s.name != "vlk_client_call_duration_seconds_bucket" || s.labels.at("method") != method) {
        continue;
      }
      ASSERT_FALSE(inf) << "a bucket after +Inf";
      EXPECT_GE(s.value, previous);
      previous = s.value;
      if (s.labels.at("le") == "+Inf") {
        inf = true;
        continue;
      }
      const double le = std::stod(s.labels.at("le"));
      EXPECT_GT(le, previous_le);
      previous_le = le;
    }
    EXPECT_TRUE(inf);
    // After the loop, previous holds the value of the +Inf bucket, which counts every call: 5 for
    // Shutdown and 3 for QueryInfo.
    EXPECT_EQ(previous, method == kShutdown ? 5 : 3);
  }
}

// A message type made at run time with secrets at every depth.
TEST(Redaction, SecretFieldsAtAnyDepthAreReplaced) {
  pb::FileDescriptorProto file;
  file.set_name("redaction_test.proto");
  file.set_package("t");
  file.set_syntax("proto3");
  auto field = [](pb::DescriptorProto* m, const char* name, int number, pb::FieldDescriptorProto::Type type,
                  const char* type_name = nullptr, bool repeated = false) {
    auto* f = m->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_type(type);
    f->set_label(repeated ? pb::FieldDescriptorProto::LABEL_REPEATED : pb::FieldDescriptorProto::LABEL_OPTIONAL);
    if (type_name) f->set_type_name(type_name);
  };
  using T = pb::FieldDescriptorProto;
  auto* inner = file.add_message_type();
  inner->set_name("Inner");
  field(inner, "note", 1, T::TYPE_STRING);
  field(inner, "password", 2, T::TYPE_STRING);
  field(inner, "pin", 3, T::TYPE_INT32);
  auto* outer = file.add_message_type();
  outer->set_name("Outer");
  field(outer, "name", 1, T::TYPE_STRING);
  field(outer, "apiToken", 2, T::TYPE_STRING);
  field(outer, "items", 3, T::TYPE_MESSAGE, ".t.Inner", true);
  // Protobuf describes a map as a repeated field of a nested entry type. The entry must be named
  // after the field, by_name giving ByNameEntry, and carry the map_entry option, or the pool
  // refuses the file.
  field(outer, "by_name", 4, T::TYPE_MESSAGE, ".t.Outer.ByNameEntry", true);
  field(outer, "credentials", 5, T::TYPE_MESSAGE, ".t.Inner");
  field(outer, "secret_blob", 6, T::TYPE_BYTES);
  field(outer, "keywords", 7, T::TYPE_STRING, nullptr, true);
  auto* entry = outer->add_nested_type();
  entry->set_name("ByNameEntry");
  entry->mutable_options()->set_map_entry(true);
  field(entry, "key", 1, T::TYPE_STRING);
  field(entry, "value", 2, T::TYPE_MESSAGE, ".t.Inner");

  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  // The message depends on the factory and the pool, so both are declared before it and are
  // destroyed after it.
  pb::DynamicMessageFactory factory(&pool);
  std::unique_ptr<pb::Message> message(factory.GetPrototype(built->FindMessageTypeByName("Outer"))->New());
  const std::string json = R"({"name":"n","apiToken":"S1","items":[{"note":"keep","password":"S2","pin":4242}],)"
                           R"("by_name":{"alice":{"password":"S3","note":"keep"}},)"
                           R"("credentials":{"note":"S4"},"secret_blob":"UzU=","keywords":["keep"]})";
  auto status = pb::util::JsonStringToMessage(json, message.get());
  ASSERT_TRUE(status.ok()) << status.ToString();

  sdk::JsonFormat format;
  format.compact = true;
  format.redact_secrets = true;
  const std::string shown = sdk::ToJson(*message, format);
  // Bytes are written as base64 in JSON, so the blob is looked for in that form.
  for (const char* secret : {"S1", "S2", "S3", "S4", "UzU=", "4242"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  // The number pin cannot hold the word REDACTED and is left out. Under credentials even the
  // harmless note is hidden, because the name of the outer field covers all below it. The map key
  // "alice" stays, although a field named key counts as secret.
  EXPECT_EQ(shown,
            R"({"name":"n","apiToken":"REDACTED","items":[{"note":"keep","password":"REDACTED"}],)"
            R"("by_name":{"alice":{"note":"keep","password":"REDACTED"}},)"
            R"("credentials":{"note":"REDACTED"},"secret_blob":"REDACTED","keywords":["keep"]})");
  // The message itself is left as it was.
  EXPECT_NE(sdk::ToJson(*message, {.compact = true}).find("S1"), std::string::npos);
}

TEST(Redaction, SecretNames) {
  for (const char* name : {"password", "new_password", "Password", "passwd", "pwd", "token",
                           "access_token", "apiToken", "configKey", "uid_key", "key", "secret",
                           "client_secret", "credentials", "auth_value", "pin", "cookie"}) {
    EXPECT_TRUE(sdk::IsSecretFieldName(name)) << name;
  }
  // Each of these contains or resembles a secret word, or is plainly harmless: "spinner" holds
  // pin, "monkey" holds key, "author" starts with auth. A name is thus judged by its whole words,
  // split at '_' and at capitals, and not by substrings.
  for (const char* name : {"keywords", "uid", "name", "keyboard", "spinner", "monkey", "author"}) {
    EXPECT_FALSE(sdk::IsSecretFieldName(name)) << name;
  }
}

TEST(Json, ReadsStrictlyWithPositions) {
  const pb::Descriptor& type = *common::CheckPasswordRequest::descriptor();
  struct Case {
    const char* name;
    std::string json;
    std::string reason;  // a part of the error's text
  };
  // Columns count from 1. In {"uid":"\xff"} the bad byte follows 8 characters and is at column 9;
  // in {"uid" "a"} the second quoted text starts at column 8, where the ':' should be. The lone
  // surrogate is correct JSON syntax but no valid text, so its error names the message type.
  const Case cases[] = {
      {"UnknownField", R"({"uid":"a","nope":1})", "nope"},
      {"WrongType", R"({"uid":5})", "uid"},
      {"InvalidUtf8", std::string("{\"uid\":\"\xff\"}"), "line 1, column 9: invalid UTF-8"},
      {"Syntax", "{\"uid\" \"a\"}", "line 1, column 8: expected ':'"},
      {"LoneSurrogate", R"({"uid":"\ud800"})", "not a valid velkora.apis.common.CheckPasswordRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sdk::ParseJson(type, c.json);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().ToString().find(c.reason), std::string::npos) << parsed.error().ToString();
  }
  auto ok = sdk::ParseJson(type, R"({"uid":"a","password":"p"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().ToString();
  EXPECT_EQ(sdk::ToJson(**ok, {.compact = true}), R"({"uid":"a","password":"p"})");
  // Enums by unknown name are refused.
  auto shutdown = sdk::ParseJson(*common::ShutdownRequest::descriptor(), R"({"action":"Explode"})");
  EXPECT_FALSE(shutdown.has_value());
}

}  // namespace
}  // namespace velkora::testing
