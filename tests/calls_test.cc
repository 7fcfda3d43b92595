// Unary calls over an open gateway: paths and payloads, results and errors,
// call options, contexts, and closing.
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include "common/box.pb.h"
#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;

std::string Bytes(const google::protobuf::Message& m) { return m.SerializeAsString(); }

class CallsTest : public ConnectedTest {
 protected:
  // Takes the full method path, so callers prepend kPrefix. Tests that loop call it again for the
  // same path to replace what the next call receives.
  void Answer(const std::string& method, standin::Answer answer) {
    standin_->SetAnswer(method, std::move(answer));
  }
};

const std::string kPrefix = "/velkora.apis.common.BoxService/";

// Every operation of the box client, with the path and payload it must send.
TEST_F(CallsTest, BoxOperationsSendTheirRequestOnTheirPath) {
  common::ShutdownRequest reboot;
  reboot.set_action(common::ShutdownRequest::Reboot);
  common::ShutdownRequest soft;
  soft.set_action(common::ShutdownRequest::SoftReboot);
  common::ChangeDisplayNameRequest name;
  name.set_display_name("living room");
  common::ChangePowerLedRequest led;
  led.set_power_led(true);
  common::ChangeTimeZoneRequest zone;
  zone.set_time_zone("Europe/Oslo");
  common::BootOption boot;
  boot.set_type(common::BootOption::BOOT_OPTION_RESET);
  common::ChangeDataDisksPasswordRequest password;
  password.set_old_password("old");
  password.set_new_password("new");

  // The lambdas in the table capture by reference, so this context, the client and the request
  // messages must be declared before the table and outlive the loop.
  const sdk::Context ctx;
  const auto& box = gateway_->Box;
  struct Case {
    std::string method;
    std::function<bool()> call;
    std::string payload;
  };
  // Payloads given as literals pin the wire format itself: 0x08 is the tag of field 1 as a varint
  // (1 << 3 | 0), and the byte after it is the value. Bytes(...) only checks that the request
  // arrives as it serializes here. An empty payload is a request with no field set, which is why a
  // Shutdown without an action differs from the other two.
  const std::vector<Case> cases = {
      {"QueryInfo", [&] { return box.QueryInfo(ctx, {}).has_value(); }, ""},
      {"ChangeDisplayName", [&] { return box.ChangeDisplayName(ctx, name).has_value(); }, Bytes(name)},
      {"ChangePowerLed", [&] { return box.ChangePowerLed(ctx, led).has_value(); }, "\x08\x01"},
      {"ChangeTimeZone", [&] { return box.ChangeTimeZone(ctx, zone).has_value(); }, Bytes(zone)},
      {"GetTimeZone", [&] { return box.GetTimeZone(ctx, {}).has_value(); }, ""},
      {"SetBootOption", [&] { return box.SetBootOption(ctx, boot).has_value(); }, "\x08\x02"},
      {"Shutdown", [&] { return box.Shutdown(ctx, {}).has_value(); }, ""},
      {"Shutdown", [&] { return box.Shutdown(ctx, reboot).has_value(); }, "\x08\x01"},
      {"Shutdown", [&] { return box.Shutdown(ctx, soft).has_value(); }, "\x08\x02"},
      {"QueryDisksInfo", [&] { return box.QueryDisksInfo(ctx, {}).has_value(); }, ""},
      {"ChangeDataDisksPassword", [&] { return box.ChangeDataDisksPassword(ctx, password).has_value(); },
       Bytes(password)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = standin_->calls().size();
    EXPECT_TRUE(c.call());
    auto calls = standin_->calls();
    // Fatal, because back() below needs at least one recorded call; it also catches a call that
    // was sent twice.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, kPrefix + c.method);
    ASSERT_EQ(calls.back().requests.size(), 1u);
    EXPECT_EQ(calls.back().requests[0], c.payload);
    // Holds when the key is absent, whether or not other metadata was sent.
    EXPECT_TRUE(calls.back().metadata.empty() ||
                calls.back().metadata.find("x-vlkapi-uid") == calls.back().metadata.end());
  }
}

TEST_F(CallsTest, ResponsesAreDecodedWhole) {
  common::DisksInfo disks;
  auto* disk = disks.add_disks();
  disk->set_type(common::DiskInfo::Data);
  disk->set_encrypted(true);
  disk->set_health_reason("reallocated sectors");
  // Only the model is set here, so mixing up the two entries or losing their order would show in
  // the checks below.
  disks.add_disks()->set_model("second");
  Answer(kPrefix + "QueryDisksInfo", {.replies = {Bytes(disks)}});
  auto got = gateway_->Box.QueryDisksInfo(sdk::Context(), {});
  ASSERT_TRUE(got.has_value()) << got.error().ToString();
  ASSERT_EQ(got->disks_size(), 2);
  EXPECT_TRUE(got->disks(0).encrypted());
  EXPECT_EQ(got->disks(0).health_reason(), "reallocated sectors");
  EXPECT_EQ(got->disks(1).model(), "second");

  // A false ok is a result, not an error.
  auto password = gateway_->Box.ChangeDataDisksPassword(sdk::Context(), {});
  // has_value() tells how the call ended, while ok() is a field of the decoded response, so the
  // two are checked apart.
  ASSERT_TRUE(password.has_value());
  EXPECT_FALSE(password->ok());
}

TEST_F(CallsTest, ErrorStatusesComeBackUnchangedWithNoResponse) {
  common::BoxInfo partial;
  partial.set_udid("half");
  for (StatusCode code : {StatusCode::NOT_FOUND, StatusCode::PERMISSION_DENIED, StatusCode::UNAVAILABLE,
                          StatusCode::INTERNAL, StatusCode::UNAUTHENTICATED}) {
    SCOPED_TRACE(static_cast<int>(code));
    // The gateway even sends a message before the error: it must not leak out.
    Answer(kPrefix + "QueryInfo", {.code = code, .message = "box says no", .replies = {Bytes(partial)}});
    auto got = gateway_->Box.QueryInfo(sdk::Context(), {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), code);
    // The client produces some of these codes itself, UNAVAILABLE after Close for one. The text
    // shows that this status came from the gateway.
    EXPECT_EQ(got.error().message(), "box says no");
  }
}

TEST_F(CallsTest, UndecodableAnswersFailWithInternal) {
  struct Case {
    const char* name;
    // Built with an explicit length of 4. Both replies start with 0x0a, the tag of field 1 as
    // length-delimited. The first then announces 2 bytes, 0xff 0xfe, which never occur in UTF-8;
    // the second announces 5 bytes but only "zo" follows.
    std::string reply;
  };
  // GetTimeZoneResponse.time_zone holding bytes that are not UTF-8; and bytes
  // that are no message at all.
  for (const Case& c : {Case{"InvalidUtf8", std::string("\x0a\x02\xff\xfe", 4)},
                        Case{"Truncated", std::string("\x0a\x05zo", 4)}}) {
    SCOPED_TRACE(c.name);
    Answer(kPrefix + "GetTimeZone", {.replies = {c.reply}});
    auto got = gateway_->Box.GetTimeZone(sdk::Context(), {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), StatusCode::INTERNAL) << got.error().ToString();
  }
}

TEST_F(CallsTest, InvalidUtf8IsNeverSent) {
  common::ChangeTimeZoneRequest zone;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte (0x80 to 0xbf).
  zone.set_time_zone(std::string("\xc3\x28", 2));
  auto got = gateway_->Box.ChangeTimeZone(sdk::Context(), zone);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), StatusCode::INTERNAL);
  // An empty record shows the request was refused on the client side and not by the gateway.
  EXPECT_TRUE(standin_->calls().empty());
}

TEST_F(CallsTest, AnswersOverFourMebibytesFailWithResourceExhausted) {
  // time_zone of n bytes encodes to 1 (tag) + 4 (length varint) + n bytes.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // Tries both sides of the boundary: 4194304 bytes must pass and 4194305 must fail.
  for (size_t size : {kLimit, kLimit + 1}) {
    common::GetTimeZoneResponse big;
    // The 5 bytes of overhead hold for both sizes, since a four-byte varint covers lengths from
    // 2097152 to 268435455. The assertion below guards this sum.
    big.set_time_zone(std::string(size - 5, 'z'));
    ASSERT_EQ(big.ByteSizeLong(), size);
    Answer(kPrefix + "GetTimeZone", {.replies = {Bytes(big)}});
    auto got = gateway_->Box.GetTimeZone(sdk::Context(), {});
    if (size == kLimit) {
      EXPECT_TRUE(got.has_value()) << got.error().ToString();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  // Requests are not limited.
  common::ChangeTimeZoneRequest request;
  // Encodes to 4194304 + 10 + 5 = 4194319 bytes, a size that would be refused as an answer.
  request.set_time_zone(std::string(kLimit + 10, 'r'));
  EXPECT_TRUE(gateway_->Box.ChangeTimeZone(sdk::Context(), request).has_value());
}

// Answers at the limit all arrive, however many are in flight at once on one
// record: the room any bound on what a connection reads must leave.
TEST_F(CallsTest, AnswersAtTheLimitAllArriveWhileManyAreInFlight) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  common::GetTimeZoneResponse big;
  big.set_time_zone(std::string(kLimit - 5, 'z'));
  ASSERT_EQ(big.ByteSizeLong(), kLimit);
  // Held back a while, so that the calls are all in flight when the answers
  // come, and the gateway interleaves them.
  Answer(kPrefix + "GetTimeZone", {.replies = {Bytes(big)}, .delay = 200ms});
  for (int calls : {16, 1, 16}) {
    SCOPED_TRACE(std::to_string(calls) + " calls at once");
    std::vector<std::future<sdk::StatusOr<common::GetTimeZoneResponse>>> answers;
    for (int i = 0; i < calls; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        return gateway_->Box.GetTimeZone(sdk::Context().WithTimeout(60s), {});
      }));
    }
    for (auto& answer : answers) {
      auto got = answer.get();
      ASSERT_TRUE(got.has_value()) << got.error().ToString();
      EXPECT_EQ(got->time_zone().size(), kLimit - 5);
    }
  }
}

TEST_F(CallsTest, CallOptionsArePassedThrough) {
  std::string peer;
  auto got = gateway_->Box.QueryInfo(sdk::Context(), {},
                                     {sdk::WithMetadata("x-trace", "abc"), sdk::Peer(&peer)});
  ASSERT_TRUE(got.has_value());
  // Kept in a named variable because the iterator below points into it.
  auto calls = standin_->calls();
  auto it = calls.back().metadata.find("x-trace");
  ASSERT_NE(it, calls.back().metadata.end());
  EXPECT_EQ(it->second, "abc");
  // gRPC puts a scheme before the path of a Unix socket, so the path is searched for within the
  // peer string.
  EXPECT_NE(peer.find(socket_), std::string::npos) << peer;
}

// The typed values act on the call, the raw context hook included, before
// it starts and after it ends.
TEST_F(CallsTest, TypedOptionsReachTheCall) {
  Answer(kPrefix + "QueryInfo", {.header = {{"x-from", "gateway"}}});
  std::string peer;
  sdk::Metadata header;
  auto got = gateway_->Box.QueryInfo(
      sdk::Context(), {},
      {sdk::opt::MetadataEntry{"x-typed", "1"},
       sdk::opt::ContextHook{[](grpc::ClientContext& c) { c.AddMetadata("x-hook", "2"); },
                             [&](const grpc::ClientContext& c) { peer = c.peer(); }},
       sdk::opt::Header{&header}});
  ASSERT_TRUE(got.has_value()) << got.error().ToString();
  const auto metadata = standin_->calls().back().metadata;
  for (const auto& [key, value] : {std::pair{"x-typed", "1"}, std::pair{"x-hook", "2"}}) {
    auto it = metadata.find(key);
    ASSERT_NE(it, metadata.end()) << key;
    EXPECT_EQ(it->second, value);
  }
  auto from = header.find("x-from");
  ASSERT_NE(from, header.end());
  EXPECT_EQ(from->second, "gateway");
  EXPECT_NE(peer.find(socket_), std::string::npos) << peer;
}

// A timeout among the options ends a call (unary or stream, blocking or not)
// as a deadline does; with the context's own deadline, the earlier one holds.
TEST_F(CallsTest, TimeoutOptionEndsCallsAndStreams) {
  const std::string latest = "/velkora.apis.common.MessageService/LatestMessage";
  Answer(kPrefix + "QueryInfo", {.never = true});
  Answer(latest, {.replies = {std::string("\x08\x01", 2)}, .hold = true});
  struct Case {
    const char* form;
    sdk::Context ctx;
    sdk::CallOptions options;
  };
  const Case cases[] = {
      {"blocking", sdk::Context(), {sdk::opt::Timeout{300ms}}},
      {"blocking", sdk::Context().WithTimeout(300ms), {sdk::opt::Timeout{1h}}},
      {"blocking", sdk::Context().WithTimeout(1h), {sdk::WithTimeout(300ms)}},
      {"asynchronous", sdk::Context(), {sdk::opt::Timeout{300ms}}},
      {"stream", sdk::Context(), {sdk::opt::Timeout{300ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    sdk::Status end;
    if (std::string(c.form) == "blocking") {
      auto got = gateway_->Box.QueryInfo(c.ctx, {}, c.options);
      ASSERT_FALSE(got.has_value());
      end = got.error();
    } else if (std::string(c.form) == "asynchronous") {
      std::promise<sdk::Status> done;
      gateway_->Box.AsyncQueryInfo(c.ctx, {}, [&](sdk::StatusOr<common::BoxInfo> got) {
        done.set_value(got ? sdk::Status(StatusCode::INTERNAL, "answered") : got.error());
      }, c.options);
      end = done.get_future().get();
    } else {
      // The stream opens and delivers its message; the timeout ends it later.
      auto reader = gateway_->Message.LatestMessage(c.ctx, {}, c.options);
      ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
      auto first = reader->Recv();
      ASSERT_TRUE(first.has_value() && first->has_value());
      auto next = reader->Recv();
      ASSERT_FALSE(next.has_value());
      end = next.error();
    }
    EXPECT_EQ(end.code(), StatusCode::DEADLINE_EXCEEDED) << end.ToString();
  }
}

// With the gateway gone, a call fails at once with Unavailable, unless it
// waits for the gateway: then it ends at its bound.
TEST_F(CallsTest, WaitForReadyOptionWaitsForTheGateway) {
  standin_->Shutdown();
  standin_.reset();
  struct Case {
    sdk::CallOptions options;
    StatusCode code;
  };
  const Case cases[] = {
      {{}, StatusCode::UNAVAILABLE},
      {{sdk::opt::WaitForReady{false}, sdk::opt::Timeout{20s}}, StatusCode::UNAVAILABLE},
      {{sdk::opt::WaitForReady{}, sdk::opt::Timeout{300ms}}, StatusCode::DEADLINE_EXCEEDED},
      {{sdk::WaitForReady(), sdk::opt::Timeout{300ms}}, StatusCode::DEADLINE_EXCEEDED},
  };
  for (const Case& c : cases) {
    auto got = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(30s), {}, c.options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.code) << got.error().ToString();
  }
}

TEST_F(CallsTest, ContextDeadlineAndCancellationEndACall) {
  Answer(kPrefix + "QueryInfo", {.never = true});
  auto late = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(300ms), {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), StatusCode::DEADLINE_EXCEEDED);

  sdk::Context ctx;
  // Captures a copy of the context, yet cancelling it ends the call made with the original: copies
  // share one cancellation state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto cancelled = gateway_->Box.QueryInfo(ctx, {});
  // Joined before the fatal checks, since returning from the test with a joinable thread would
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code(), StatusCode::CANCELLED);

  // An ended context fails the next call before anything is sent.
  const size_t before = standin_->calls().size();
  // GetTimeZone has no never-ending answer scripted, so only the cancelled context can make it
  // fail.
  auto after = gateway_->Box.GetTimeZone(ctx, {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code(), StatusCode::CANCELLED);
  EXPECT_EQ(standin_->calls().size(), before);
}

TEST_F(CallsTest, CloseEndsCallsInFlightAndClosesTheConnection) {
  Answer(kPrefix + "QueryInfo", {.never = true});
  // Sets the baseline for the count after Close, when only the listener may remain.
  ASSERT_EQ(UnixSocketCount(socket_), 2) << "listener and one connection";
  // A copy of the client outlives nothing: it fails like the record's own.
  common::BoxServiceClient copy = gateway_->Box;
  auto in_flight = std::async(std::launch::async, [&] { return gateway_->Box.QueryInfo(sdk::Context(), {}); });
  // Close must meet a call that has already reached the gateway; without this wait it could run
  // first and the call would fail as a later one does.
  ASSERT_TRUE(standin_->WaitForCalls(1, 10s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gateway_->Close().ok());
  auto ended = in_flight.get();
  // Covers both Close and the return of the call, so neither may wait for the answer that never
  // comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code(), StatusCode::UNAVAILABLE) << ended.error().ToString();

  // The gateway sees the call cancelled and the connection gone.
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  EXPECT_TRUE(standin_->calls()[0].cancelled);
  // The socket may vanish a little after Close returns, so this polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && UnixSocketCount(socket_) > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(UnixSocketCount(socket_), 1);

  // Later calls fail at once without reaching the gateway.
  auto later = copy.GetTimeZone(sdk::Context(), {});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(standin_->calls().size(), 1u);

  sdk::Status again = gateway_->Close();
  EXPECT_EQ(again.code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(again.message().find("connection is closing"), std::string::npos);
}

// A connection registers the paths it calls, up to a bound, in a table that
// calls read without a lock while others add to it; past the bound a call
// goes out on its own copy of the path. Every call reaches its own path, the
// first and the second time, from threads adding at once.
TEST_F(CallsTest, ManyMethodPathsFromManyThreadsEachReachTheirOwn) {
  constexpr int kThreads = 4, kPaths = 300;  // 1,200 paths: past the 1,024 registered
  const sdk::Conn& conn = gateway_->connection();
  auto path = [](int t, int i) {
    return "/velkora.test.Many" + std::to_string(t) + "/Method" + std::to_string(i);
  };
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int pass = 0; pass < 2; ++pass) {
          for (int i = 0; i < kPaths; ++i) {
            google::protobuf::Empty request, response;
            if (!sdk::InvokeUnary(conn, sdk::Context(), path(t, i), request, &response).ok()) {
              ++failed;
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  std::map<std::string, int> seen;
  for (const auto& call : standin_->calls()) ++seen[call.method];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPaths));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPaths; ++i) EXPECT_EQ(seen[path(t, i)], 2) << path(t, i);
  }
  auto info = gateway_->Box.QueryInfo(sdk::Context(), {});
  EXPECT_TRUE(info.has_value()) << info.error().ToString();
}

// Calls that start while Close runs, on paths registered before and on paths
// new to the connection: each is refused or cancelled, none is left waiting
// on a gateway that never answers.
TEST_F(CallsTest, CloseRacingABurstOfNewCallsEndsEveryOne) {
  standin_->SetDefaultAnswer({.never = true});
  constexpr int kRounds = 8, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto opened = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
    ASSERT_TRUE(opened.has_value()) << opened.error().ToString();
    sdk::APIGateway gateway = std::move(*opened);
    const std::size_t before = standin_->calls().size();
    std::latch go(kThreads + 1);
    std::vector<std::future<sdk::Status>> calls;
    for (int t = 0; t < kThreads; ++t) {
      calls.push_back(std::async(std::launch::async, [&, t] {
        go.arrive_and_wait();
        if (t % 2 == 0) {
          auto info = gateway.Box.QueryInfo(sdk::Context(), {});
          return info.has_value() ? sdk::Status() : info.error();
        }
        google::protobuf::Empty request, response;
        const std::string path = "/velkora.test.Burst/R" + std::to_string(round) + "T" + std::to_string(t);
        return sdk::InvokeUnary(gateway.connection(), sdk::Context(), path, request, &response);
      }));
    }
    go.arrive_and_wait();
    // Some calls are open at the gateway, the others are starting.
    ASSERT_TRUE(standin_->WaitForCalls(before + 1, 10s));
    EXPECT_TRUE(gateway.Close().ok());
    for (int t = 0; t < kThreads; ++t) {
      // A bound, so that a call Close missed fails the test instead of hanging it.
      ASSERT_EQ(calls[t].wait_for(60s), std::future_status::ready)
          << "round " << round << ", call " << t << " was not ended by Close";
      const sdk::Status status = calls[t].get();
      EXPECT_EQ(status.code(), StatusCode::UNAVAILABLE) << "round " << round << ": " << status.ToString();
    }
  }
}

TEST_F(CallsTest, DroppedConnectionIsReconnectedForTheNextCall) {
  ASSERT_TRUE(gateway_->Box.QueryInfo(sdk::Context(), {}).has_value());
  standin_->Shutdown();
  standin_.reset();
  // The timeout only bounds the wait: a client that failed to notice the lost gateway would end
  // with DEADLINE_EXCEEDED instead.
  auto gone = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(5s), {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), StatusCode::UNAVAILABLE) << gone.error().ToString();

  standin_ = StartGateway();
  // By default gRPC fails a call at once while the channel is in a failed state. WaitForReady
  // holds it until the reconnect succeeds, with 20 s as the bound.
  auto back = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(20s), {}, {sdk::WaitForReady()});
  ASSERT_TRUE(back.has_value()) << back.error().ToString();
  EXPECT_EQ(standin_->calls().size(), 1u);
}

}  // namespace
}  // namespace velkora::testing
