// Records that outlive the gateway: the socket watch, connection state,
// followers and the retry option, against stand-in gateway processes killed
// and started again on the same socket path.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "sdk/connectivity.h"
#include "sdk/follow.h"
#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "sdk/retry.h"
#include "sdk/transport/socket_watch.h"
#include "sdk/task.h"
#include "tests/support/fixtures.h"
#include "tests/support/gateway_process.h"

namespace velkora::testing {
namespace {

namespace common = velkora::apis::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sdk::ConnectionState;
using sdk::StatusCode;

constexpr char kLatest[] = "/velkora.apis.common.MessageService/LatestMessage";

// Polls every 10 ms for at most 500 rounds, so it gives up after about 5 s. A state that comes and
// goes between two polls can be missed, so use it for states that last or recur.
bool WaitForState(const sdk::Conn& conn, ConnectionState want) {
  for (int i = 0; i < 500; ++i) {
    if (sdk::GetConnectionState(conn) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RestartTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // The reply bytes have to parse as a message whose id is 1, because the followers test checks
    // that id on the messages it receives.
    process_.emplace(STANDIN_BIN, socket_, dir_ / "gateway",
                     std::vector<std::string>{"--method", kLatest, "--reply-hex", "0801", "--hold"});
    ASSERT_TRUE(process_->Start());
  }
  // The base's record goes first, while the process it may be connected to still exists, and the
  // base's own cleanup runs last because the process was built on its socket path and folder.
  // Resetting an empty optional does nothing, so this also holds when SetUp stopped early.
  void TearDown() override {
    gateway_.reset();
    process_.reset();
    GatewayTest::TearDown();
  }

  // The 20 s limit is given to the dial alone; calls made later on the record bring their own
  // context. The text after EXPECT_TRUE is evaluated only on failure, so error() is not touched on
  // a good result.
  sdk::APIGateway Open(bool watch) {
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s), {.watch_socket = watch});
    EXPECT_TRUE(gateway.has_value()) << gateway.error().ToString();
    return std::move(*gateway);
  }

  // Kills the gateway, lets waiting calls (blocking and asynchronous) on each
  // record drive its channel through failed attempts for `outage`, starts the
  // gateway again, and returns how long each record's calls took to succeed
  // after it listened: the slower of the two.
  std::vector<Clock::duration> Outage(const std::vector<sdk::APIGateway*>& records,
                                      Clock::duration outage) {
    process_->Kill(SIGKILL);
    // One deadline covers every waiting call. It has to outlast the outage plus the backoff pause
    // that a record without the watch still sits through afterwards.
    sdk::Context ctx = sdk::Context().WithTimeout(60s);
    std::vector<std::future<Clock::time_point>> blocking;
    // Sized once and never grown: each callback below keeps a pointer to its element, which a
    // reallocation would leave dangling.
    std::vector<std::promise<Clock::time_point>> async(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      sdk::APIGateway& gateway = *records[i];
      // Calls made while the channel still holds the dead connection would be
      // sent on it and fail: the waiting starts once it has noticed.
      EXPECT_TRUE(sdk::WaitForConnectionStateChange(gateway.connection(), sdk::Context().WithTimeout(10s),
                                                    ConnectionState::kReady));
      // The launch policy matters. A deferred call would start only at get(), after the gateway is
      // back, and would measure nothing.
      blocking.push_back(std::async(std::launch::async, [&gateway, ctx] {
        auto info = gateway.Box.QueryInfo(ctx, {}, {sdk::WaitForReady()});
        EXPECT_TRUE(info.has_value()) << info.error().ToString();
        return Clock::now();
      }));
      // The promise is set on failure as well as on success, so a failed call shows up as a failed
      // expectation and not as a get() that never returns.
      gateway.Box.AsyncQueryInfo(ctx, {}, [done = &async[i]](sdk::StatusOr<common::BoxInfo> info) {
        EXPECT_TRUE(info.has_value()) << info.error().ToString();
        done->set_value(Clock::now());
      }, {sdk::WaitForReady()});
    }
    std::this_thread::sleep_for(outage);
    // Shows that the outage was real for each record up to its end; a channel already ready here
    // would make the measured times meaningless.
    for (sdk::APIGateway* gateway : records) {
      EXPECT_NE(sdk::GetConnectionState(gateway->connection()), ConnectionState::kReady);
    }
    EXPECT_TRUE(process_->Start());
    // Read after Start has returned. If a call finishes before this line, its duration comes out
    // slightly negative, which still satisfies an upper bound.
    const auto listening = Clock::now();
    std::vector<Clock::duration> took;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Each call noted its own finishing time, so the order of the two get() calls does not
      // affect the result. With 40 ms for the blocking call and 55 ms for the asynchronous one,
      // the record's entry is 55 ms.
      took.push_back(std::max(blocking[i].get(), async[i].get_future().get()) - listening);
    }
    return took;
  }

  // Optional because it can be built only in SetUp, once the base has provided the socket path and
  // the folder.
  std::optional<GatewayProcess> process_;
};

// Attempts after the first waiting call: 1 s, then about 2.6 s, 5.2 s and
// 9.3 s (±20 % per pause): a gateway back after 6.2 s finds the backoff
// pause at 4 s or so.
constexpr auto kOutage = 6200ms;
// Half that pause, and far above the watch's own delay (tens of ms; more
// under the sanitizers on a loaded machine).
constexpr auto kWatchBound = 2000ms;

// Two records wait through the same outage: the one with the watch is back
// at once; the other keeps to its backoff, and its channel is never reset
// (when it recovers depends on where the gateway's return falls among its
// attempts: bench/recovery.cc measures it).
TEST_F(RestartTest, WatchReconnectsWaitingCallsWhenTheSocketReturns) {
  sdk::APIGateway watched = Open(true);
  sdk::APIGateway plain = Open(false);
  // The counter takes no record as argument, so it is compared as a difference. It is read after
  // both records are open, which keeps anything counted before the outage out of the result.
  const long resets = sdk::internal::SocketWatchResets();
  auto took = Outage({&watched, &plain}, kOutage);
  // Results follow the order of the arguments, so index 0 is the watched record. By backoff alone
  // the next attempt would come at about 9.3 s, some 3.1 s after the return at 6.2 s and so beyond
  // the 2 s bound.
  EXPECT_LT(took[0], kWatchBound);
  // One socket file created, one channel watching it.
  EXPECT_EQ(sdk::internal::SocketWatchResets(), resets + 1);
  // Both times go into the test report; only the watched one is held to a bound.
  RecordProperty("watched_ms", static_cast<int>(took[0] / 1ms));
  RecordProperty("plain_ms", static_cast<int>(took[1] / 1ms));
}

// Threads of this process named name.
int ThreadsNamed(const std::string& name) {
  // Linux lists one folder per thread under /proc/self/task, with the thread's name in comm. The
  // kernel keeps at most 15 characters of a name, and "vlk-socketwatch" is exactly 15; a longer
  // name passed here could never match.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFile(task.path().string() + "/comm");
    // The kernel ends comm with a newline, which would defeat the comparison. The empty check
    // comes first because back() on an empty string is undefined.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

TEST_F(RestartTest, OneWatchThreadServesEveryRecordAndEndsWithTheLast) {
  // A starting count of zero also shows that earlier tests in the same process left no watch
  // thread behind.
  EXPECT_EQ(ThreadsNamed("vlk-socketwatch"), 0);
  {
    sdk::APIGateway plain = Open(false);
    EXPECT_EQ(ThreadsNamed("vlk-socketwatch"), 0);
    sdk::APIGateway first = Open(true);
    sdk::APIGateway second = Open(true);
    EXPECT_EQ(ThreadsNamed("vlk-socketwatch"), 1);
    // Closing one of two watching records must not stop the thread, since the second still depends
    // on it.
    ASSERT_TRUE(first.Close().ok());
    EXPECT_EQ(ThreadsNamed("vlk-socketwatch"), 1);
  }
  // The count is read at once, without polling, so the thread has to be gone by the time the
  // destructor of the last watching record returns.
  EXPECT_EQ(ThreadsNamed("vlk-socketwatch"), 0);
}

TEST_F(RestartTest, WatchIgnoresAPathThatDoesNotChange) {
  sdk::APIGateway gateway = Open(true);
  const long resets = sdk::internal::SocketWatchResets();
  // SIGKILL leaves the socket file: connections are refused, the file stays.
  process_->Kill(SIGKILL);
  ASSERT_TRUE(sdk::WaitForConnectionStateChange(gateway.connection(), sdk::Context().WithTimeout(10s),
                                                ConnectionState::kReady));
  // Nothing listens during these 3 s, so the waiting call can end only by its deadline, while the
  // channel goes on making attempts that are refused.
  auto info = gateway.Box.QueryInfo(sdk::Context().WithTimeout(3s), {}, {sdk::WaitForReady()});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), StatusCode::DEADLINE_EXCEEDED);
  // Other files of the folder come and go.
  WriteFile(dir_ / "other.socket", "x");
  std::filesystem::rename(dir_ / "other.socket", dir_ / "third");
  // Gives the watch time to react to the events in the folder; checked immediately, a mistaken
  // reset might not have been counted yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sdk::internal::SocketWatchResets(), resets);
  // The channel moves between connecting and failed while it retries, so the state is polled for
  // and not read once.
  ASSERT_TRUE(WaitForState(gateway.connection(), ConnectionState::kTransientFailure));
  EXPECT_NE(sdk::LastConnectionFailure(gateway.connection()).find("connection refused"),
            std::string::npos)
      << sdk::LastConnectionFailure(gateway.connection());
  // The file removed: the reason says so.
  std::filesystem::remove(socket_);
  // Read straight after the removal, with no wait for another attempt, so the reason has to
  // reflect the missing file by then.
  EXPECT_NE(sdk::LastConnectionFailure(gateway.connection()).find("does not exist"),
            std::string::npos)
      << sdk::LastConnectionFailure(gateway.connection());
}

TEST_F(RestartTest, WatchFindsASocketWhoseFolderIsMissingAtFirst) {
  process_->Kill(SIGKILL);
  const std::string deep = dir_ / "run/sys";
  const std::string socket = deep + "/vlk-apis.socket";
  // The dial takes no path argument; this variable is what points it at the nested socket, so it
  // has to be set before the dial starts.
  sdk::RuntimeSocketPath = "unix://" + socket;
  GatewayProcess late(STANDIN_BIN, socket, dir_ / "gateway2");
  // Dialling blocks until a gateway answers, so it runs on its own thread while the test creates
  // what it is waiting for.
  auto dialled = std::async(std::launch::async, [&] {
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(60s), {.watch_socket = true});
    EXPECT_TRUE(gateway.has_value()) << gateway.error().ToString();
    return Clock::now();
  });
  std::this_thread::sleep_for(kOutage);
  // Creates two levels, run and then sys, so the watch has to get from the nearest existing folder
  // down to the socket as each level appears.
  std::filesystem::create_directories(deep);
  ASSERT_TRUE(late.Start());
  const auto listening = Clock::now();
  EXPECT_LT(dialled.get() - listening, kWatchBound);
}

// Collects every state change the application can see, with its reason.
struct StateLog {
  // Guards seen, which the watcher thread appends to while the test thread searches it.
  std::mutex mu;
  std::vector<std::pair<ConnectionState, std::string>> seen;
  bool Saw(ConnectionState state) {
    std::lock_guard lock(mu);
    for (auto& [s, reason] : seen) {
      if (s == state) return true;
    }
    return false;
  }
};

TEST_F(RestartTest, StateChangesAreSeenInOrderWithTheirReasons) {
  sdk::APIGateway gateway = Open(true);
  const sdk::Conn& conn = gateway.connection();
  ASSERT_EQ(sdk::GetConnectionState(conn), ConnectionState::kReady);
  EXPECT_EQ(sdk::LastConnectionFailure(conn), "");

  StateLog log;
  sdk::Context watching;
  std::thread watcher([&] {
    // The log starts from ready without recording it, so the first entry is the departure from
    // ready, and a later ready entry can only mean a reconnection.
    ConnectionState last = ConnectionState::kReady;
    for (;;) {
      auto next = sdk::WaitForConnectionStateChange(conn, watching, last);
      if (!next) break;
      last = *next;
      std::lock_guard lock(log.mu);
      log.seen.emplace_back(last, sdk::LastConnectionFailure(conn));
      if (last == ConnectionState::kShutdown) break;
    }
  });
  // The asynchronous wait sees the first change too.
  std::promise<sdk::StatusOr<ConnectionState>> async_change;
  // Registered before the kill so that the first change cannot slip past. The callback refers to a
  // local promise, which is waited for below before the test goes on.
  sdk::AsyncWaitForConnectionStateChange(conn, sdk::Context(), ConnectionState::kReady,
                                         [&](sdk::StatusOr<ConnectionState> s) { async_change.set_value(s); });

  process_->Kill(SIGKILL);
  auto first = async_change.get_future().get();
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  EXPECT_NE(*first, ConnectionState::kReady);
  // The waiting call keeps the channel attempting for 2 s with no gateway there, which puts a
  // refused connection into the log.
  auto failed = gateway.Box.QueryInfo(sdk::Context().WithTimeout(2s), {}, {sdk::WaitForReady()});
  EXPECT_FALSE(failed.has_value());
  ASSERT_TRUE(process_->Start());
  ASSERT_TRUE(gateway.Box.QueryInfo(sdk::Context().WithTimeout(20s), {}, {sdk::WaitForReady()}));
  // The call above can succeed before the watcher thread has logged the change. Closing at once
  // could then leave ready out of the log, so this waits up to about 2 s for it.
  for (int i = 0; i < 200 && !log.Saw(ConnectionState::kReady); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gateway.Close().ok());
  // Joining has to follow Close: shutdown is what ends the watcher's loop, as its context has
  // neither a deadline nor a cancel. After the join, the log can be read without the lock.
  watcher.join();

  // ready → ... → transient failure (refused) → ... → ready → shutdown.
  std::vector<std::pair<ConnectionState, std::string>> seen = log.seen;
  // Returns the first index at or after from, or seen.size() when there is none, which the
  // ASSERT_LT checks below take as not found. For connecting, failure, connecting, ready,
  // shutdown, the failure is at 1 and the search for ready from there gives 3.
  auto at = [&](ConnectionState state, std::size_t from) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].first == state) return i;
    }
    return seen.size();
  };
  std::string all;
  for (auto& [s, r] : seen) all += std::string(sdk::ConnectionStateName(s)) + " (" + r + "); ";
  const std::size_t failure = at(ConnectionState::kTransientFailure, 0);
  ASSERT_LT(failure, seen.size()) << all;
  EXPECT_NE(seen[failure].second.find("connection refused"), std::string::npos) << all;
  // Searching from the failure onwards is what proves the order; its reason must be empty again,
  // so a successful connection clears the old failure.
  const std::size_t ready = at(ConnectionState::kReady, failure);
  ASSERT_LT(ready, seen.size()) << all;
  EXPECT_EQ(seen[ready].second, "") << all;
  EXPECT_EQ(seen.back().first, ConnectionState::kShutdown) << all;

  // A wait on a closed record ends at once.
  auto closed = sdk::WaitForConnectionStateChange(conn, sdk::Context(), ConnectionState::kShutdown);
  EXPECT_FALSE(closed.has_value());
}

TEST_F(RestartTest, AsyncStateWaitEndsOnCloseAndCancel) {
  sdk::APIGateway gateway = Open(false);
  sdk::Context cancelled;
  std::promise<sdk::Status> on_cancel, on_close;
  sdk::AsyncWaitForConnectionStateChange(gateway.connection(), cancelled, ConnectionState::kReady,
                                         [&](sdk::StatusOr<ConnectionState> s) {
                                           // A state change would be turned into an OK status and
                                           // fail the checks below. The gateway stays up
                                           // throughout, so cancelling and closing are what end
                                           // the two waits.
                                           on_cancel.set_value(s ? sdk::Status() : s.error());
                                         });
  sdk::AsyncWaitForConnectionStateChange(gateway.connection(), sdk::Context(), ConnectionState::kReady,
                                         [&](sdk::StatusOr<ConnectionState> s) {
                                           on_close.set_value(s ? sdk::Status() : s.error());
                                         });
  cancelled.Cancel();
  // Waited for before Close, so that closing the record cannot be what ended the cancelled wait.
  EXPECT_EQ(on_cancel.get_future().get().code(), StatusCode::CANCELLED);
  ASSERT_TRUE(gateway.Close().ok());
  EXPECT_EQ(on_close.get_future().get().code(), StatusCode::UNAVAILABLE);
}

// A follower of the message stream across three restarts, blocking and
// asynchronous side by side: every re-open is reported, messages keep
// coming, and each ends on its own terms.
TEST_F(RestartTest, FollowersSeeEveryReopenAndEndOnCancelAndClose) {
  sdk::APIGateway gateway = Open(true);
  sdk::Context ctx;
  std::atomic<int> opens{0}, messages{0};
  std::vector<sdk::Status> previous;
  std::mutex mu;
  // The blocking follower returns only when it ends for good, so it needs its own thread; its end
  // status is collected after the cancel.
  auto blocking = std::async(std::launch::async, [&] {
    return gateway.Message.FollowLatestMessage(
        ctx, {},
        {.opened =
             [&](const sdk::StreamOpened& o) {
               // The callback runs on the follower's thread while the test later reads the list,
               // hence the lock. The counters are atomic and need none.
               std::lock_guard lock(mu);
               previous.push_back(o.previous_end);
               opens = o.opens;
             },
         .message = [&](const common::Msg& m) {
           EXPECT_EQ(m.id(), 1);
           ++messages;
         }});
  });
  std::atomic<int> async_opens{0}, async_messages{0};
  std::promise<sdk::Status> async_end;
  google::protobuf::Empty empty;
  common::Msg prototype;
  // The generic form hands its callback a plain Message, so the prototype supplies the concrete
  // type. Its context is separate from ctx, so cancelling the blocking follower leaves this one
  // running until Close.
  sdk::AsyncFollowServerStream(
      gateway.connection(), sdk::Context(), kLatest, empty, prototype,
      {.opened = [&](const sdk::StreamOpened& o) { async_opens = o.opens; },
       .message = [&](const google::protobuf::Message&) { ++async_messages; }},
      [&](sdk::StatusOr<void> end) { async_end.set_value(end ? sdk::Status() : end.error()); });

  // Waits up to about 30 s and returns the last count, so that a failed check prints how far it
  // got.
  auto wait_for = [](std::atomic<int>& n, int want) {
    for (int i = 0; i < 3000 && n.load() < want; ++i) std::this_thread::sleep_for(10ms);
    return n.load();
  };
  ASSERT_EQ(wait_for(messages, 1), 1);
  ASSERT_EQ(wait_for(async_messages, 1), 1);
  for (int restart = 1; restart <= 3; ++restart) {
    // Restarts 1 and 3 kill the process outright; restart 2 asks it to terminate, so both ways of
    // losing a stream are covered.
    process_->Kill(restart % 2 ? SIGKILL : SIGTERM);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(process_->Start());
    // The first open counts as one, so after restart 1 at least 2 are expected and after restart 3
    // at least 4. More are allowed, since a stream may be opened more than once per restart.
    EXPECT_GE(wait_for(opens, restart + 1), restart + 1);
    EXPECT_GE(wait_for(async_opens, restart + 1), restart + 1);
    EXPECT_GE(wait_for(messages, restart + 1), restart + 1);
    EXPECT_GE(wait_for(async_messages, restart + 1), restart + 1);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_GE(previous.size(), 4u);
    // The first open has no stream before it, so its previous end is OK; each later one carries
    // the error that ended the stream before.
    EXPECT_TRUE(previous[0].ok());
    for (std::size_t i = 1; i < previous.size(); ++i) {
      EXPECT_TRUE(previous[i].code() == StatusCode::UNAVAILABLE ||
                  previous[i].code() == StatusCode::CANCELLED)
          << previous[i].ToString();
    }
  }
  ctx.Cancel();
  sdk::Status end = blocking.get();
  EXPECT_EQ(end.code(), StatusCode::CANCELLED) << end.ToString();
  ASSERT_TRUE(gateway.Close().ok());
  sdk::Status closed = async_end.get_future().get();
  EXPECT_EQ(closed.code(), StatusCode::UNAVAILABLE) << closed.ToString();
}

// The generated asynchronous follower in a coroutine (sdk::Await): across a
// restart, then the application's deadline ends it.
TEST_F(RestartTest, AwaitedFollowerFollowsARestartAndEndsAtTheDeadline) {
  sdk::APIGateway gateway = Open(true);
  std::atomic<int> opens{0}, messages{0};
  sdk::Context ctx = sdk::Context().WithTimeout(8s);
  std::promise<sdk::Status> end;
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. Captures would live in the temporary closure, gone once this statement ends, while the
  // coroutine is still suspended. The referenced locals stay valid because the test waits for end.
  sdk::Spawn([](sdk::APIGateway& gateway, sdk::Context ctx, std::atomic<int>& opens,
                std::atomic<int>& messages) -> sdk::Task<sdk::Status> {
    auto ended = co_await gateway.Message.AsyncFollowLatestMessage(
        ctx, {},
        {.opened = [&](const sdk::StreamOpened& o) { opens = o.opens; },
         .message = [&](const common::Msg&) { ++messages; }},
        sdk::Await);
    co_return ended ? sdk::Status() : ended.error();
  }(gateway, ctx, opens, messages), [&](sdk::Status s) { end.set_value(s); });
  for (int i = 0; i < 2000 && messages.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(messages.load(), 1);
  process_->Kill(SIGTERM);
  ASSERT_TRUE(process_->Start());
  for (int i = 0; i < 2000 && messages.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(opens.load(), 2);
  EXPECT_GE(messages.load(), 2);
  // Nothing cancels the follower or closes the record, so the test runs until the 8 s deadline
  // does it.
  EXPECT_EQ(end.get_future().get().code(), StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(RestartTest, RetriedCallGoesThroughAfterTheGatewayReturns) {
  sdk::APIGateway gateway = Open(true);
  process_->Kill(SIGKILL);
  int attempts = 0;
  auto call = std::async(std::launch::async, [&] {
    // Without WaitForReady, an attempt made during the outage fails and it is the retry option
    // that sends the next one. The counter is read only after call.get(), when the calling thread
    // has finished with it.
    return gateway.Box.QueryInfo(sdk::Context().WithTimeout(30s), {},
                                 {sdk::RetryUnavailable({.initial_backoff = 50ms}, &attempts)});
  });
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(process_->Start());
  auto info = call.get();
  EXPECT_TRUE(info.has_value()) << info.error().ToString();
  // At least one attempt has to fail during the 1.5 s outage before the one that succeeds.
  EXPECT_GE(attempts, 2);
}

// One policy value serves every form of call alike. Each call is made while
// the gateway is down: its first attempt fails with Unavailable, its second
// waits for the gateway (counted by a context hook, which runs at every
// attempt), and it goes through once the gateway is back.
TEST_F(RestartTest, OnePolicyRetriesUnaryCallsAndStreamOpeningsOfEveryForm) {
  sdk::APIGateway gateway = Open(true);
  const sdk::RetryPolicy policy{.max_attempts = 100, .initial_backoff = 20ms,
                                .max_backoff = 200ms};
  using Reader = common::MessageService_LatestMessageAsyncReader;
  using Next = sdk::StatusOr<std::optional<common::Msg>>;
  const sdk::Context ctx = sdk::Context().WithTimeout(60s);
  // Each form makes its call and, for a stream, reads the gateway's message.
  using Form = std::function<sdk::Status(const sdk::CallOptions&)>;
  const std::pair<const char*, Form> forms[] = {
      {"blocking unary",
       [&](const sdk::CallOptions& options) {
         auto info = gateway.Box.QueryInfo(ctx, {}, options);
         return info ? sdk::Status() : info.error();
       }},
      {"asynchronous unary",
       [&](const sdk::CallOptions& options) {
         std::promise<sdk::Status> done;
         gateway.Box.AsyncQueryInfo(ctx, {}, [&](sdk::StatusOr<common::BoxInfo> info) {
           done.set_value(info ? sdk::Status() : info.error());
         }, options);
         return done.get_future().get();
       }},
      {"blocking stream",
       [&](const sdk::CallOptions& options) {
         auto reader = gateway.Message.LatestMessage(ctx, {}, options);
         if (!reader) return reader.error();
         auto msg = reader->Recv();
         if (!msg) return msg.error();
         return msg->has_value() && (*msg)->id() == 1
                    ? sdk::Status()
                    : sdk::Status(StatusCode::INTERNAL, "not the gateway's message");
       }},
      {"asynchronous stream",
       [&](const sdk::CallOptions& options) {
         std::promise<sdk::Status> done;
         // Held by pointer: g++ 12 at -O2 takes an optional's reset here for a
         // read of an uninitialised pointer (-Wmaybe-uninitialized).
         std::unique_ptr<Reader> reader;
         gateway.Message.AsyncLatestMessage(ctx, {}, [&](sdk::StatusOr<Reader> opened) {
           if (!opened) return done.set_value(opened.error());
           reader = std::make_unique<Reader>(std::move(*opened));
           reader->Recv([&](Next msg) {
             if (!msg) return done.set_value(msg.error());
             done.set_value(msg->has_value() && (*msg)->id() == 1
                                ? sdk::Status()
                                : sdk::Status(StatusCode::INTERNAL, "not the gateway's message"));
           });
         }, options);
         sdk::Status status = done.get_future().get();
         reader.reset();
         return status;
       }},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    process_->Kill(SIGKILL);
    ASSERT_TRUE(sdk::WaitForConnectionStateChange(gateway.connection(),
                                                  sdk::Context().WithTimeout(10s),
                                                  ConnectionState::kReady));
    std::atomic<int> starts{0};
    int attempts = 0;
    const sdk::CallOptions options = {
        sdk::opt::Retry{policy, &attempts},
        sdk::opt::ContextHook{[&](grpc::ClientContext&) { ++starts; }, nullptr}};
    auto call = std::async(std::launch::async, [&] { return form(options); });
    for (int i = 0; i < 4000 && starts.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(starts.load(), 2);
    ASSERT_TRUE(process_->Start());
    sdk::Status status = call.get();
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_GE(attempts, 2);
    EXPECT_EQ(attempts, starts.load());
  }
}

// Retry against an in-process gateway that answers every call with one code.
class RetryTest : public GatewayTest {};

TEST_F(RetryTest, OnlyUnavailableIsRetriedAndOnlyWithTheOption) {
  struct Case {
    StatusCode code;
    bool option;
    std::size_t sent;
  };
  // The limit of 3 includes the first attempt, so UNAVAILABLE with the option reaches the gateway
  // 3 times. Without the option, or with another code, the call is sent once.
  const Case cases[] = {
      {StatusCode::UNAVAILABLE, false, 1},       {StatusCode::NOT_FOUND, true, 1},
      {StatusCode::INTERNAL, true, 1},           {StatusCode::DEADLINE_EXCEEDED, true, 1},
      {StatusCode::CANCELLED, true, 1},          {StatusCode::ABORTED, true, 1},
      {StatusCode::UNAVAILABLE, true, 3},
  };
  for (const Case& c : cases) {
    Connect(TlsOptions(TestPki().gateway));
    standin_->SetDefaultAnswer({.code = c.code, .message = "answered"});
    int attempts = 0;
    sdk::CallOptions options;
    if (c.option) {
      options.push_back(sdk::RetryUnavailable({.max_attempts = 3, .initial_backoff = 10ms}, &attempts));
    }
    auto info = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(20s), {}, options);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code(), c.code);
    EXPECT_EQ(standin_->calls().size(), c.sent) << sdk::StatusCodeName(c.code);
    if (c.option) {
      EXPECT_EQ(attempts, static_cast<int>(c.sent));
      // The error mentions attempts only when there was more than one; the code stays the one the
      // gateway answered with.
      EXPECT_EQ(info.error().message().find("attempts") != std::string::npos, c.sent > 1)
          << info.error().message();
    }
    gateway_.reset();
    standin_.reset();
  }
}

TEST_F(RetryTest, RetryEndsAtTheDeadline) {
  Connect(TlsOptions(TestPki().gateway));
  standin_->SetDefaultAnswer({.code = StatusCode::UNAVAILABLE, .message = "going down"});
  int attempts = 0;
  const auto start = Clock::now();
  // A thousand attempts with pauses starting at 20 ms do not fit into 1 s, so the deadline is
  // reached first, and its code replaces the UNAVAILABLE of the attempts.
  auto info = gateway_->Box.QueryInfo(
      sdk::Context().WithTimeout(1s), {},
      {sdk::RetryUnavailable({.max_attempts = 1000, .initial_backoff = 20ms}, &attempts)});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), StatusCode::DEADLINE_EXCEEDED) << info.error().ToString();
  EXPECT_GE(attempts, 2);
  EXPECT_LT(Clock::now() - start, 10s);
}

// The same policy, blocking and asynchronous, against a gateway that answers
// Unavailable: a method the policy calls idempotent is sent up to its
// attempts, any other once.
TEST_F(RetryTest, OnlyMethodsThePolicyCallsIdempotentAreSentTwice) {
  const std::string box = "/velkora.apis.common.BoxService/";
  const sdk::RetryPolicy policy{.max_attempts = 3, .initial_backoff = 10ms,
                                .idempotent = sdk::MethodsIn({box + "QueryInfo", box + "GetTimeZone"})};
  struct Case {
    const char* method;
    bool async;
    std::size_t sent;
  };
  const Case cases[] = {
      {"QueryInfo", false, 3}, {"QueryInfo", true, 3},
      {"Shutdown", false, 1},  {"Shutdown", true, 1},
  };
  Connect(TlsOptions(TestPki().gateway));
  standin_->SetDefaultAnswer({.code = StatusCode::UNAVAILABLE, .message = "going down"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.async ? " async" : " blocking"));
    const std::size_t before = standin_->calls().size();
    int attempts = 0;
    const sdk::CallOptions options = {sdk::opt::Retry{policy, &attempts}};
    const sdk::Context ctx = sdk::Context().WithTimeout(20s);
    sdk::Status status;
    if (std::string(c.method) == "QueryInfo" && !c.async) {
      auto got = gateway_->Box.QueryInfo(ctx, {}, options);
      status = got ? sdk::Status() : got.error();
    } else if (std::string(c.method) == "Shutdown" && !c.async) {
      auto got = gateway_->Box.Shutdown(ctx, {}, options);
      status = got ? sdk::Status() : got.error();
    } else {
      std::promise<sdk::Status> done;
      auto deliver = [&](auto got) { done.set_value(got ? sdk::Status() : got.error()); };
      if (std::string(c.method) == "QueryInfo") {
        gateway_->Box.AsyncQueryInfo(ctx, {}, [&](sdk::StatusOr<common::BoxInfo> got) { deliver(std::move(got)); }, options);
      } else {
        gateway_->Box.AsyncShutdown(ctx, {}, [&](sdk::StatusOr<google::protobuf::Empty> got) { deliver(std::move(got)); }, options);
      }
      status = done.get_future().get();
    }
    EXPECT_EQ(status.code(), StatusCode::UNAVAILABLE) << status.ToString();
    EXPECT_EQ(standin_->calls().size() - before, c.sent);
    EXPECT_EQ(attempts, static_cast<int>(c.sent));
    EXPECT_EQ(status.message().find("(after 3 attempts)") != std::string::npos, c.sent == 3)
        << status.message();
  }
}

// A timeout among the options bounds the whole retried call, its attempts
// and pauses included, as the context's deadline does.
TEST_F(RetryTest, TimeoutOptionBoundsAllAttempts) {
  Connect(TlsOptions(TestPki().gateway));
  standin_->SetDefaultAnswer({.code = StatusCode::UNAVAILABLE, .message = "going down"});
  int attempts = 0;
  auto info = gateway_->Box.QueryInfo(
      sdk::Context(), {},
      {sdk::opt::Timeout{1s}, sdk::opt::Retry{{.max_attempts = 1000, .initial_backoff = 20ms}, &attempts}});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), StatusCode::DEADLINE_EXCEEDED) << info.error().ToString();
  EXPECT_GE(attempts, 2);
}

// A follower re-opens on the codes it is given, and ends on any other: behind
// a proxy, a gateway that goes away mid-stream reaches the client as
// Internal (a reset stream).
TEST_F(RetryTest, FollowersReopenOnTheCodesTheyAreGiven) {
  using Codes = sdk::CodeSet;
  struct Case {
    StatusCode end;  // how each stream ends, after one message
    Codes reopen_on;
    bool async;
    bool reopened;
  };
  const Codes proxied = {StatusCode::UNAVAILABLE, StatusCode::CANCELLED, StatusCode::INTERNAL};
  const Case cases[] = {
      {StatusCode::INTERNAL, sdk::DefaultReopenCodes(), false, false},
      {StatusCode::INTERNAL, proxied, false, true},
      {StatusCode::INTERNAL, proxied, true, true},
      {StatusCode::UNAVAILABLE, sdk::DefaultReopenCodes(), false, true},
      {StatusCode::UNAVAILABLE, {StatusCode::INTERNAL}, false, false},
      {StatusCode::UNAVAILABLE, {StatusCode::INTERNAL}, true, false},
      {StatusCode::DATA_LOSS, proxied, false, false},
  };
  Connect(TlsOptions(TestPki().gateway));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sdk::StatusCodeName(c.end)) + (c.async ? " async" : " blocking"));
    standin_->SetAnswer(kLatest, {.code = c.end,
                                  .message = "Received RST_STREAM with error code 2",
                                  .replies = {std::string("\x08\x01", 2)}});
    // A follower that re-opens is stopped at its third open.
    sdk::Context ctx = sdk::Context().WithTimeout(30s).WithCancel();
    int opens = 0, messages = 0;
    sdk::Follower<common::Msg> follower{
        .opened = [&](const sdk::StreamOpened& o) {
          opens = o.opens;
          if (o.opens == 3) ctx.Cancel();
        },
        .message = [&](const common::Msg&) { ++messages; },
        .reopen_on = c.reopen_on};
    sdk::Status end;
    if (c.async) {
      std::promise<sdk::Status> done;
      gateway_->Message.AsyncFollowLatestMessage(ctx, {}, follower, [&](sdk::StatusOr<void> s) {
        done.set_value(s ? sdk::Status() : s.error());
      });
      end = done.get_future().get();
    } else {
      end = gateway_->Message.FollowLatestMessage(ctx, {}, follower);
    }
    if (c.reopened) {
      EXPECT_EQ(end.code(), StatusCode::CANCELLED) << end.ToString();
      EXPECT_EQ(opens, 3);
      EXPECT_GE(messages, 2);
    } else {
      EXPECT_EQ(end.code(), c.end) << end.ToString();
      EXPECT_EQ(opens, 1);
      EXPECT_EQ(messages, 1);
    }
  }
}

}  // namespace
}  // namespace velkora::testing
