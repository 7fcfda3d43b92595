// The answer path fuzzed from the gateway's side: the hostile gateway in its
// random mode (tests/hostile/hostile_gateway.py) answers each call with a
// shape drawn from the seed the call carries in x-fuzz-seed, and writes what
// it sent to a log before it ends the answer. Every call kind of the library,
// and boxctl, against a list of seeds; whatever the answer, a call ends within
// its deadline (plus a margin for a loaded machine), its status code is one of
// gRPC's, it is OK only if the answer really was a good one, and what it
// delivers is what was sent.
//
// VLK_HOSTILE_SEED_BASE (default 0) and VLK_HOSTILE_SEEDS (default 48 for the
// library's calls) and VLK_HOSTILE_BOXCTL_SEEDS (default 12) choose the seeds:
// tests/fuzz/hostile.sh runs thousands. VLK_HOSTILE_TIMES=1 prints each
// call's time and end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "common/box.pb.h"
#include "common/message.pb.h"
#include "sdk/call_options.h"
#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "sdk/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/gateway_process.h"
#include "tests/support/hostile.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using google::protobuf::Message;
using google::protobuf::StringValue;
using google::protobuf::Struct;
using sdk::StatusCode;
namespace common = velkora::apis::common;

constexpr auto kDeadline = 1s;
// Only what a loaded machine under the sanitizers may add to a call that ends
// at its deadline; not a measure of anything.
constexpr auto kMargin = 20s;

int EnvInt(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : otherwise;
}

std::vector<int> Seeds(const char* count_name, int count_default) {
  const int base = EnvInt("VLK_HOSTILE_SEED_BASE", 0);
  const int count = EnvInt(count_name, count_default);
  std::vector<int> seeds;
  for (int i = 0; i < count; ++i) seeds.push_back(base + i);
  return seeds;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The members of a JSON object read as a Struct. Through reflection: the
// inline lookups of protobuf 3.21's Map, compiled with ThreadSanitizer,
// crash on a map that the uninstrumented library filled.
std::map<std::string, const google::protobuf::Value*> Members(const Message& object) {
  std::map<std::string, const google::protobuf::Value*> out;
  const auto* field = Struct::descriptor()->FindFieldByName("fields");
  const auto* reflection = object.GetReflection();
  for (int i = 0; i < reflection->FieldSize(object, field); ++i) {
    const Message& entry = reflection->GetRepeatedMessage(object, field, i);
    const auto* entry_reflection = entry.GetReflection();
    const auto* key = entry.GetDescriptor()->FindFieldByName("key");
    const auto* value = entry.GetDescriptor()->FindFieldByName("value");
    out[entry_reflection->GetString(entry, key)] =
        static_cast<const google::protobuf::Value*>(&entry_reflection->GetMessage(entry, value));
  }
  return out;
}

// What the gateway says it sent for one seed.
struct Record {
  bool ok_unary = false, ok_stream = false;
  std::vector<std::string> messages;  // payloads
  // The first message with a flag byte other than 0 or 1. gRPC 1.51 hands
  // the application an empty message in its place, drops the rest of what
  // it had buffered, and ends the call with the trailers' status (OK if they
  // say 0): from there on, nothing can be checked.
  std::optional<size_t> bad_flag_at;
  // Whether a piece came after the last whole message: gRPC 1.51 drops it
  // without an error, and a call that ends OK has not seen it.
  bool tail_dropped = false;
  // Whether the connection closed right after the trailers of an answer
  // that came before the request was read: gRPC 1.51 may end the stream with
  // the trailers' status and drop the messages it had not handed over yet
  // (when the client's request then fails to go out, a read after it finds
  // nothing). A stream that ends OK may have seen a first part of them.
  bool closed_after = false;
  std::string line;
};

// The gateway's log, read as it grows: its records by seed (a seed's
// answers are all the same).
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  const std::map<int, Record>& Read();

 private:
  std::string path_;
  size_t at_ = 0;  // the lines before it are in records_
  std::map<int, Record> records_;
};

const std::map<int, Record>& Log::Read() {
  std::map<int, Record>& records = records_;
  std::string text = ReadFile(path_);
  size_t& at = at_;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(at, end - at);
    at = end + 1;
    auto parsed = sdk::ParseJson(*Struct::descriptor(), line);
    if (!parsed) {
      ADD_FAILURE() << "the gateway's log holds a line that is not JSON: " << line;
      continue;
    }
    const auto fields = Members(**parsed);
    Record r;
    r.ok_unary = fields.at("ok_unary")->bool_value();
    r.ok_stream = fields.at("ok_stream")->bool_value();
    r.tail_dropped = !fields.at("framing_exact")->bool_value();
    r.closed_after = fields.at("after")->has_string_value() &&
                     fields.at("after")->string_value() == "close";
    if (fields.at("bad_flag_at")->has_number_value()) {
      r.bad_flag_at = static_cast<size_t>(fields.at("bad_flag_at")->number_value());
    }
    for (const auto& m : fields.at("messages")->list_value().values()) {
      r.messages.push_back(Unhex(m.string_value()));
    }
    r.line = line.size() > 400 ? line.substr(0, 400) + "..." : line;
    records[static_cast<int>(fields.at("seed")->number_value())] = std::move(r);
  }
  return records;
}

// What a call gave: its end and the messages it delivered, encoded.
struct Outcome {
  sdk::Status status;
  std::vector<std::string> messages;
};

// The answer's payload as the message the call decodes into, encoded again:
// nullopt if it does not decode (a client that took it would be wrong).
std::optional<std::string> Canonical(const Message& prototype, const std::string& payload) {
  std::unique_ptr<Message> m(prototype.New());
  if (!m->ParseFromString(payload)) return std::nullopt;
  return m->SerializeAsString();
}

template <class T>
T Wait(std::future<T>& future) {
  if (future.wait_for(kDeadline + kMargin) != std::future_status::ready) {
    ADD_FAILURE() << "an asynchronous call did not end";
    std::abort();  // its completion would outlive this frame
  }
  return future.get();
}

template <class Reader>
void ReadAll(Reader& reader, Outcome& out) {
  for (;;) {
    auto got = reader.Recv();
    if (!got) {
      out.status = got.error();
      return;
    }
    if (!*got) return;  // the end, OK
    out.messages.push_back((**got).SerializeAsString());
  }
}

using CallFn = std::function<Outcome(sdk::APIGateway&, const sdk::Context&, const sdk::CallOptions&)>;

struct Kind {
  std::string name;
  bool unary;  // one answer, or a stream of them
  const Message* prototype;
  CallFn call;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

const std::string kPath = "/hostile.Fuzz/Any";

std::vector<Kind> Kinds() {
  const Message* box_info = &common::BoxInfo::default_instance();
  const Message* msg = &common::Msg::default_instance();
  const Message* string_value = &StringValue::default_instance();
  StringValue request;
  request.set_value("request");
  return {
      {"blocking_unary", true, box_info,
       [](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto info = g.Box.QueryInfo(ctx, {}, options);
         if (info) out.messages.push_back(info->SerializeAsString());
         else out.status = info.error();
         return out;
       }},
      {"async_unary", true, box_info,
       [](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         std::promise<sdk::StatusOr<common::BoxInfo>> promise;
         auto future = promise.get_future();
         g.Box.AsyncQueryInfo(
             ctx, {}, [&](sdk::StatusOr<common::BoxInfo> info) { promise.set_value(std::move(info)); },
             options);
         auto info = Wait(future);
         Outcome out;
         if (info) out.messages.push_back(info->SerializeAsString());
         else out.status = info.error();
         return out;
       }},
      {"server_stream", false, msg,
       [](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto reader = g.Message.LatestMessage(ctx, {}, options);
         if (!reader) out.status = reader.error();
         else ReadAll(*reader, out);
         return out;
       }},
      {"async_server_stream", false, msg,
       [](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         using Reader = sdk::AsyncStreamReader<common::Msg>;
         std::promise<sdk::StatusOr<Reader>> opened;
         auto open = opened.get_future();
         g.Message.AsyncLatestMessage(
             ctx, {}, [&](sdk::StatusOr<Reader> r) { opened.set_value(std::move(r)); }, options);
         auto reader = Wait(open);
         if (!reader) {
           out.status = reader.error();
           return out;
         }
         for (;;) {
           std::promise<sdk::StatusOr<std::optional<common::Msg>>> next;
           auto got_future = next.get_future();
           reader->Recv([&](sdk::StatusOr<std::optional<common::Msg>> m) { next.set_value(std::move(m)); });
           auto got = Wait(got_future);
           if (!got) {
             out.status = got.error();
             return out;
           }
           if (!*got) return out;
           out.messages.push_back((**got).SerializeAsString());
         }
       }},
      {"generic_unary", true, string_value,
       [request](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto answer = sdk::CallUnary(g.connection(), ctx, kPath, request,
                                      StringValue::default_instance(), options);
         if (answer) out.messages.push_back((**answer).SerializeAsString());
         else out.status = answer.error();
         return out;
       }},
      {"generic_async_unary", true, string_value,
       [request](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         using Answer = sdk::StatusOr<std::unique_ptr<Message>>;
         std::promise<Answer> promise;
         auto future = promise.get_future();
         sdk::AsyncCallUnary(
             g.connection(), ctx, kPath, request, StringValue::default_instance(),
             [&](Answer a) { promise.set_value(std::move(a)); }, options);
         auto answer = Wait(future);
         Outcome out;
         if (answer) out.messages.push_back((**answer).SerializeAsString());
         else out.status = answer.error();
         return out;
       }},
      {"generic_server_stream", false, string_value,
       [request](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto reader = sdk::CallServerStream(g.connection(), ctx, kPath, request,
                                             StringValue::default_instance(), options);
         if (!reader) out.status = reader.error();
         else ReadAll(*reader, out);
         return out;
       }},
      {"generic_client_stream", true, string_value,
       [request](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto writer = sdk::CallClientStream(g.connection(), ctx, kPath,
                                             StringValue::default_instance(), options);
         if (!writer) {
           out.status = writer.error();
           return out;
         }
         // A failed write leaves the call's status to Finish.
         if (writer->Write(request).ok()) (void)writer->Write(request);
         auto answer = writer->Finish();
         if (answer) out.messages.push_back((**answer).SerializeAsString());
         else out.status = answer.error();
         return out;
       }},
      {"generic_bidi_stream", false, string_value,
       [request](sdk::APIGateway& g, const sdk::Context& ctx, const sdk::CallOptions& options) {
         Outcome out;
         auto stream = sdk::CallBidiStream(g.connection(), ctx, kPath,
                                           StringValue::default_instance(), options);
         if (!stream) {
           out.status = stream.error();
           return out;
         }
         if (stream->Write(request).ok()) (void)stream->WritesDone();
         ReadAll(*stream, out);
         return out;
       }},
  };
}

// The invariants for one call; says what was wrong, or nothing.
void Check(const Kind& kind, int seed, const Outcome& out, std::chrono::nanoseconds took,
           const std::map<int, Record>& log) {
  auto found = log.find(seed);
  const std::string sent = found == log.end() ? "(no answer logged)" : found->second.line;
  SCOPED_TRACE("seed " + std::to_string(seed) + ", gateway sent " + sent);
  EXPECT_LE(took, kDeadline + kMargin) << "the call outlived its deadline";
  const int code = static_cast<int>(out.status.code());
  EXPECT_TRUE(code >= 0 && code <= 16) << out.status.ToString();
  if (kind.unary) {
    EXPECT_EQ(out.messages.size(), out.status.ok() ? 1u : 0u) << out.status.ToString();
  }
  if (out.status.ok()) {
    ASSERT_NE(found, log.end()) << "OK without an answer";
  }
  size_t checkable = out.messages.size();
  if (found != log.end() && found->second.bad_flag_at) {
    checkable = std::min(checkable, *found->second.bad_flag_at);
  } else if (out.status.ok()) {
    EXPECT_TRUE(kind.unary ? found->second.ok_unary : found->second.ok_stream)
        << "reported OK for an answer that was not a good one";
    if (found->second.closed_after && !kind.unary) {
      EXPECT_LE(out.messages.size(), found->second.messages.size());
    } else {
      EXPECT_EQ(out.messages.size(), found->second.messages.size())
          << "OK, but not every message sent was delivered";
    }
  }
  // Whatever was delivered is what was sent, in order.
  for (size_t i = 0; i < checkable; ++i) {
    ASSERT_NE(found, log.end()) << "a message without an answer";
    ASSERT_LT(i, found->second.messages.size())
        << "delivered a message that was not sent: " << Hex(out.messages[i]);
    auto want = Canonical(*kind.prototype, found->second.messages[i]);
    ASSERT_TRUE(want.has_value()) << "delivered message " << i << ", which does not decode";
    EXPECT_TRUE(out.messages[i] == *want)
        << "message " << i << " is not what was sent: " << Hex(out.messages[i]).substr(0, 200);
  }
}

class HostileFuzzTest : public HostileGatewayTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    const std::string log = dir_ / "answers.jsonl";
    log_.emplace(log);
    ConnectHostile({"--mode", "random", "--log", log});
  }

  std::optional<Log> log_;
};

TEST_P(HostileFuzzTest, EveryAnswerEndsWellOrAsAnError) {
  const Kind& kind = GetParam();
  std::map<std::string, int> ends;  // by status code name, for the record
  for (int seed : Seeds("VLK_HOSTILE_SEEDS", 48)) {
    const auto start = std::chrono::steady_clock::now();
    Outcome out = kind.call(*gateway_, sdk::Context().WithTimeout(kDeadline),
                            {sdk::WithMetadata("x-fuzz-seed", std::to_string(seed))});
    const auto took = std::chrono::steady_clock::now() - start;
    if (std::getenv("VLK_HOSTILE_TIMES")) {
      std::printf("seed %d: %lld ms %s\n", seed,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  out.status.ToString().substr(0, 150).c_str());
    }
    const auto& record = log_->Read();
    Check(kind, seed, out, took, record);
    // How it ended; the answers gRPC cannot see through apart.
    std::string end(sdk::StatusCodeName(out.status.code()));
    if (auto r = record.find(seed); r != record.end()) {
      if (r->second.bad_flag_at) end = "bad-flag-" + end;
      else if (r->second.tail_dropped) end = "tail-dropped-" + end;
      else if (r->second.closed_after && !kind.unary &&
               out.messages.size() < r->second.messages.size()) end = "closed-early-" + end;
    }
    ++ends[end];
    if (HasFatalFailure()) return;
  }
  std::string summary;
  for (const auto& [name, count] : ends) summary += name + "=" + std::to_string(count) + " ";
  RecordProperty("ends", summary);
  std::printf("%s: %s\n", kind.name.c_str(), summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFuzzTest, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

// A byte a terminal acts on: C0 controls other than newline and tab, DEL, and
// C1 controls (raw or UTF-8 encoded).
bool HasControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      return true;
    }
  }
  return false;
}

class HostileFuzzCommandTest : public GatewayTest {};

// boxctl against the same answers, unary and server stream, in its text,
// verbose and JSON error forms, several at a time.
TEST_F(HostileFuzzCommandTest, BoxctlKeepsItsExitCodesAndItsOutputClean) {
  const std::string log_path = dir_ / "answers.jsonl";
  Log log(log_path);
  GatewayProcess hostile(HOSTILE_GATEWAY, socket_, dir_ / "hostile",
                         {"--mode", "random", "--log", log_path});
  ASSERT_TRUE(hostile.Start());
  struct Run {
    int seed;
    bool unary;
    std::string form;  // text, verbose, json
    std::future<RunResult> result;
  };
  std::vector<Run> runs;
  const std::vector<int> seeds = Seeds("VLK_HOSTILE_BOXCTL_SEEDS", 12);
  auto start = [&](int seed, bool unary, const std::string& form) {
    std::vector<std::string> argv = {BOXCTL_BIN,
                                     "call",
                                     unary ? "Box.QueryInfo" : "Message.LatestMessage",
                                     "--certs",
                                     dir_ / "certs",
                                     "--socket",
                                     "unix://" + socket_,
                                     "--timeout",
                                     "1s",
                                     "-H",
                                     "x-fuzz-seed: " + std::to_string(seed)};
    if (form == "verbose") argv.push_back("-v");
    if (form == "json") argv.insert(argv.end(), {"--error-format", "json"});
    runs.push_back({seed, unary, form, std::async(std::launch::async, [argv] {
                      return RunProcess(argv, {"-VLKAPP_API_GATEWAY_ADDRESS"}, kDeadline + kMargin + 10s);
                    })});
  };
  constexpr size_t kAtOnce = 6;
  size_t checked = 0;
  auto check_until = [&](size_t keep_open) {
    for (; checked + keep_open < runs.size(); ++checked) {
      Run& run = runs[checked];
      RunResult r = run.result.get();
      const auto& records = log.Read();
      auto found = records.find(run.seed);
      SCOPED_TRACE("seed " + std::to_string(run.seed) + (run.unary ? " unary " : " stream ") + run.form +
                   ", gateway sent " + (found == records.end() ? "(no answer logged)" : found->second.line));
      EXPECT_FALSE(r.timed_out);
      const int code = r.exit_code;
      EXPECT_TRUE(code == 0 || code == 1 || code == 2 || (code >= 64 && code <= 64 + 16))
          << "exit " << code << ": " << r.err;
      EXPECT_NE(code, 1) << "a usage error for a good command line: " << r.err;
      if (code == 0) {
        ASSERT_NE(found, records.end()) << "exit 0 without an answer";
      }
      if (code == 0 && !found->second.bad_flag_at) {
        EXPECT_TRUE(run.unary ? found->second.ok_unary : found->second.ok_stream)
            << "exit 0 for an answer that was not a good one: " << r.out;
      }
      EXPECT_FALSE(HasControl(r.out)) << r.out;
      EXPECT_FALSE(HasControl(r.err)) << r.err;
      if (run.unary && code == 0) {
        auto parsed = sdk::ParseJson(*Struct::descriptor(), r.out);
        EXPECT_TRUE(parsed.has_value()) << "the answer printed is not JSON: " << r.out;
      }
      if (run.form == "json" && code >= 64) {
        ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
        std::string last = r.err.substr(0, r.err.size() - 1);
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        auto parsed = sdk::ParseJson(*Struct::descriptor(), last);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().ToString() << ": " << r.err;
        const auto fields = Members(**parsed);
        ASSERT_TRUE(fields.contains("code")) << r.err;
        EXPECT_EQ(fields.at("code")->number_value(), code - 64) << r.err;
      }
    }
  };
  for (int seed : seeds) {
    for (bool unary : {true, false}) {
      for (const char* form : {"text", "verbose", "json"}) {
        start(seed, unary, form);
        check_until(kAtOnce);
      }
    }
  }
  check_until(0);
}

}  // namespace
}  // namespace velkora::testing
