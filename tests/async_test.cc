// Non-blocking calls and streams, in each way of receiving them (a callback,
// a coroutine): outcomes and where they arrive, deadlines, cancellation,
// Close with operations pending, streams and their readers, the calls by
// path, and a thousand streams and calls on a bounded number of threads.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "sdk/observe.h"
#include "sdk/task.h"
#include "tests/support/async.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;

const std::string kBox = "/velkora.apis.common.BoxService/";
const std::string kLatest = "/velkora.apis.common.MessageService/LatestMessage";

// The process's threads by name ("vlk-completion", gRPC's, the test's own),
// each with how many there are.
std::map<std::string, int> Threads() {
  std::map<std::string, int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = ReadFile(entry.path() / "comm");
    if (name.ends_with('\n')) name.pop_back();
    ++threads[name];
  }
  return threads;
}

int Count(const std::map<std::string, int>& threads) {
  int n = 0;
  for (const auto& [name, count] : threads) n += count;
  return n;
}

std::string Describe(const std::map<std::string, int>& threads) {
  std::string out;
  for (const auto& [name, count] : threads) out += " " + name + " x" + std::to_string(count);
  return out;
}

// How many completion threads this process runs: VLK_COMPLETION_THREADS
// when it is a count the library takes, else the default, one. The suite
// runs with the default and again with two (tests/CMakeLists.txt).
int CompletionThreadsAsked() {
  const char* env = std::getenv("VLK_COMPLETION_THREADS");
  if (env == nullptr) return 1;
  char* end = nullptr;
  const long n = std::strtol(env, &end, 10);
  return *env != '\0' && *end == '\0' && n >= 1 && n <= 64 ? static_cast<int>(n) : 1;
}

// The two ways of receiving an outcome without the Asio adapter.
enum class Form { kCallback, kCoroutine };

template <class T, class Op>
sdk::Task<void> AwaitInto(Op op, std::shared_ptr<Outcomes<T>> out) {
  out->Record(co_await op(sdk::Await));
}

// Starts op, a callable that takes a completion token and starts one
// operation with it, in the given form; the outcome goes to out.
template <class T, class Op>
void Start(Form form, Op op, const std::shared_ptr<Outcomes<T>>& out) {
  if (form == Form::kCallback) {
    op([out](sdk::StatusOr<T> outcome) { out->Record(std::move(outcome)); });
  } else {
    sdk::Spawn(AwaitInto<T>(std::move(op), out));
  }
}

// What a reader saw of one stream: the messages' ids, then one end.
struct StreamLog {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int64_t> ids;
  std::vector<sdk::Status> ends;  // OK for a clean end; more than one is a fault
  std::vector<std::string> threads;

  void Message(int64_t id) {
    std::lock_guard lock(mu);
    ids.push_back(id);
    threads.push_back(ThreadName());
  }
  void End(sdk::Status status) {
    std::lock_guard lock(mu);
    ends.push_back(std::move(status));
    threads.push_back(ThreadName());
    changed.notify_all();
  }
  bool WaitForEnd(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return !ends.empty(); });
  }
};

using Reader = common::MessageService_LatestMessageAsyncReader;
constexpr int kReadAll = -1;

// Callback form: each Recv's completion asks for the next message; after
// `keep` messages the completion destroys the reader it came from.
struct CallbackReading : std::enable_shared_from_this<CallbackReading> {
  std::shared_ptr<StreamLog> log;
  int keep = kReadAll;
  std::optional<Reader> reader;

  void Next() {
    reader->Recv([self = shared_from_this()](sdk::StatusOr<std::optional<common::Msg>> msg) {
      if (!msg) return self->log->End(msg.error());
      if (!*msg) return self->log->End(sdk::Status());
      self->log->Message((*msg)->id());
      if (--self->keep == 0) {
        self->reader.reset();
        return self->log->End(sdk::Status(StatusCode::CANCELLED, "reader destroyed"));
      }
      self->Next();
    });
  }
};

// Coroutine form: the same, the reader living in the coroutine; leaving the
// loop destroys it on the completion thread the coroutine resumed on.
sdk::Task<void> ReadInCoroutine(sdk::APIGateway& gateway, sdk::Context ctx,
                                std::shared_ptr<StreamLog> log, int keep) {
  auto reader = co_await gateway.Message.AsyncLatestMessage(ctx, {}, sdk::Await);
  if (!reader) co_return log->End(reader.error());
  for (;;) {
    auto msg = co_await reader->Recv(sdk::Await);
    if (!msg) co_return log->End(msg.error());
    if (!*msg) co_return log->End(sdk::Status());
    log->Message((*msg)->id());
    if (--keep == 0) co_return log->End(sdk::Status(StatusCode::CANCELLED, "reader destroyed"));
  }
}

// Opens LatestMessage in the given form and reads it as described above.
std::shared_ptr<StreamLog> ReadStream(Form form, sdk::APIGateway& gateway, sdk::Context ctx,
                                      int keep = kReadAll) {
  auto log = std::make_shared<StreamLog>();
  if (form == Form::kCoroutine) {
    sdk::Spawn(ReadInCoroutine(gateway, std::move(ctx), log, keep));
    return log;
  }
  gateway.Message.AsyncLatestMessage(ctx, {}, [log, keep](sdk::StatusOr<Reader> reader) {
    if (!reader) return log->End(reader.error());
    auto reading = std::make_shared<CallbackReading>();
    reading->log = log;
    reading->keep = keep;
    reading->reader.emplace(std::move(*reader));
    reading->Next();
  });
  return log;
}

using Next = sdk::StatusOr<std::optional<common::Msg>>;

class AsyncTest : public ServedGatewayTest {
 protected:
  // Opens LatestMessage with a callback and waits for the reader.
  sdk::StatusOr<Reader> OpenReader() {
    std::promise<sdk::StatusOr<Reader>> opened;
    gateway_->Message.AsyncLatestMessage(sdk::Context(), {}, [&](sdk::StatusOr<Reader> r) {
      opened.set_value(std::move(r));
    });
    return opened.get_future().get();
  }
};

// Asks reader for its next message with a callback; the outcome comes in the future.
std::future<Next> RecvLater(Reader& reader) {
  auto next = std::make_shared<std::promise<Next>>();
  reader.Recv([next](Next m) { next->set_value(std::move(m)); });
  return next->get_future();
}

class AsyncFormTest : public AsyncTest, public ::testing::WithParamInterface<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, AsyncFormTest,
                         ::testing::Values(Form::kCallback, Form::kCoroutine),
                         [](const auto& info) {
                           return info.param == Form::kCallback ? "Callback" : "Coroutine";
                         });

TEST_P(AsyncFormTest, UnaryOutcomesAreThoseOfTheBlockingCall) {
  common::BoxInfo info;
  info.set_display_name("kitchen box");
  struct Case {
    std::string name;
    standin::Answer answer;
    sdk::StatusOr<common::BoxInfo> want;
  } cases[] = {
      {"answer", {.replies = {info.SerializeAsString()}}, info},
      {"error status",
       {.code = grpc::StatusCode::NOT_FOUND, .message = "no such box", .replies = {}},
       sdk::Error(StatusCode::NOT_FOUND, "no such box")},
      {"undecodable answer", {.replies = {"\xff\xff\xff"}}, sdk::Error(StatusCode::INTERNAL, "")},
  };
  OpenRaw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->SetAnswer(kBox + "QueryInfo", c.answer);
    std::string peer;
    auto out = std::make_shared<Outcomes<common::BoxInfo>>();
    Start(GetParam(),
          [&](auto&& token) {
            return gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, std::move(token),
                                                {sdk::Peer(&peer)});
          },
          out);
    ASSERT_TRUE(out->WaitFor(1));
    auto got = out->at(0);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().ToString());
    if (got) {
      EXPECT_EQ(got->display_name(), "kitchen box");
    } else if (c.want.error().code() == StatusCode::INTERNAL) {
      EXPECT_EQ(got.error().code(), StatusCode::INTERNAL) << got.error().ToString();
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    EXPECT_TRUE(out->AllOnCompletionThreads());
    EXPECT_NE(peer.find(socket_), std::string::npos) << "the after hook ran first: " << peer;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(out->size(), 1u) << "delivered more than once";
  }
}

TEST_P(AsyncFormTest, FailuresBeforeSendingArriveOnACompletionThread) {
  OpenRaw();
  common::ChangeDisplayNameRequest bad_utf8;
  bad_utf8.set_display_name(std::string("\xc3\x28"));
  sdk::Context cancelled;
  cancelled.Cancel();
  auto invalid = std::make_shared<Outcomes<google::protobuf::Empty>>();
  auto ended = std::make_shared<Outcomes<common::BoxInfo>>();
  Start(GetParam(),
        [&](auto&& token) {
          return gateway_->Box.AsyncChangeDisplayName(sdk::Context(), bad_utf8, std::move(token));
        },
        invalid);
  Start(GetParam(),
        [&](auto&& token) { return gateway_->Box.AsyncQueryInfo(cancelled, {}, std::move(token)); },
        ended);
  ASSERT_TRUE(invalid->WaitFor(1) && ended->WaitFor(1));
  EXPECT_EQ(invalid->at(0).error().code(), StatusCode::INTERNAL);
  EXPECT_EQ(ended->at(0).error(), sdk::Status(StatusCode::CANCELLED, "context canceled"));
  EXPECT_TRUE(invalid->AllOnCompletionThreads() && ended->AllOnCompletionThreads());
  EXPECT_TRUE(standin_->calls().empty()) << "nothing may be sent";
}

TEST_P(AsyncFormTest, DeadlineAndCancellationEndACallInFlight) {
  OpenRaw({.never = true});
  auto late = std::make_shared<Outcomes<common::BoxInfo>>();
  Start(GetParam(),
        [&](auto&& token) {
          return gateway_->Box.AsyncQueryInfo(sdk::Context().WithTimeout(300ms), {},
                                              std::move(token));
        },
        late);

  sdk::Context ctx;
  auto cancelled = std::make_shared<Outcomes<common::BoxInfo>>();
  Start(GetParam(),
        [&](auto&& token) { return gateway_->Box.AsyncQueryInfo(ctx, {}, std::move(token)); },
        cancelled);
  ASSERT_TRUE(standin_->WaitForCalls(2, 10s));
  ctx.Cancel();

  ASSERT_TRUE(late->WaitFor(1) && cancelled->WaitFor(1));
  EXPECT_EQ(late->at(0).error().code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(cancelled->at(0).error(), sdk::Status(StatusCode::CANCELLED, "context canceled"));
  ASSERT_TRUE(standin_->WaitForDone(2, 5s));
  for (const auto& call : standin_->calls()) EXPECT_TRUE(call.cancelled);
}

TEST_P(AsyncFormTest, CloseCompletesEveryPendingOperationBeforeItReturns) {
  OpenRaw({.never = true});
  constexpr int kCalls = 20;
  auto calls = std::make_shared<Outcomes<common::BoxInfo>>();
  calls->set_delay(20ms);  // a completion still running when Close returns goes uncounted
  for (int i = 0; i < kCalls; ++i) {
    Start(GetParam(),
          [&](auto&& token) {
            return gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, std::move(token));
          },
          calls);
  }
  auto stream = ReadStream(GetParam(), *gateway_, sdk::Context());
  ASSERT_TRUE(standin_->WaitForCalls(kCalls + 1, 10s));
  std::this_thread::sleep_for(50ms);  // the stream's first Recv is pending

  ASSERT_TRUE(gateway_->Close().ok());
  ASSERT_EQ(calls->size(), size_t{kCalls}) << "every call completed before Close returned";
  {
    std::lock_guard lock(stream->mu);
    ASSERT_EQ(stream->ends.size(), 1u);
    EXPECT_EQ(stream->ends[0], sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls->at(i).error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  }
  EXPECT_TRUE(calls->AllOnCompletionThreads());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls->size(), size_t{kCalls}) << "a completion ran twice, or after Close returned";
  std::lock_guard lock(stream->mu);
  EXPECT_EQ(stream->ends.size(), 1u);
}

TEST_P(AsyncFormTest, ACompletionMayCloseOrDestroyTheRecord) {
  OpenRaw({.never = true});
  standin_->SetAnswer(kBox + "GetTimeZone", {});
  auto pending = std::make_shared<Outcomes<common::BoxInfo>>();
  for (int i = 0; i < 5; ++i) {
    Start(GetParam(),
          [&](auto&& token) {
            return gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, std::move(token));
          },
          pending);
  }
  ASSERT_TRUE(standin_->WaitForCalls(5, 10s));

  // The answered call's completion closes the record (the callback form) or
  // destroys it (the coroutine form): the pending calls are completed on the
  // spot, before the completion goes on.
  std::promise<size_t> seen;
  auto finish = [&](auto) {
    if (GetParam() == Form::kCallback) {
      EXPECT_TRUE(gateway_->Close().ok());
    } else {
      gateway_.reset();
    }
    seen.set_value(pending->size());
  };
  if (GetParam() == Form::kCallback) {
    gateway_->Box.AsyncGetTimeZone(sdk::Context(), {}, finish);
  } else {
    sdk::Spawn([](sdk::APIGateway& gateway, auto finish) -> sdk::Task<void> {
      finish(co_await gateway.Box.AsyncGetTimeZone(sdk::Context(), {}, sdk::Await));
    }(*gateway_, finish));
  }
  auto when = seen.get_future();
  ASSERT_EQ(when.wait_for(20s), std::future_status::ready) << "deadlock";
  EXPECT_EQ(when.get(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pending->at(i).error().code(), StatusCode::UNAVAILABLE);
}

// How a completion lets go of another record: by closing it, or by
// destroying it.
enum class LetGo { kClose, kDestroy };

class CrossCloseTest : public AsyncTest, public ::testing::WithParamInterface<LetGo> {};

INSTANTIATE_TEST_SUITE_P(Ways, CrossCloseTest, ::testing::Values(LetGo::kClose, LetGo::kDestroy),
                         [](const auto& info) {
                           return std::string(info.param == LetGo::kClose ? "Close" : "Destroy");
                         });

// Two records, each with a call that never ends and a call answered at once.
// The answered completions run at the same time, one on each completion
// thread: A's lets go of B while B's lets go of A. Both return, and each
// record's pending call has been completed when its Close returns.
TEST_P(CrossCloseTest, CompletionsOfTwoRecordsLetGoOfEachOtherAtOnce) {
  if (CompletionThreadsAsked() < 2) {
    GTEST_SKIP() << "needs two completion threads (the suite's VLK_COMPLETION_THREADS=2 pass)";
  }
  OpenRaw({.never = true});
  standin_->SetAnswer(kBox + "GetTimeZone", {});
  auto other = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_TRUE(other.has_value()) << other.error().ToString();

  struct Shared {
    std::optional<sdk::APIGateway> records[2];
    std::shared_ptr<Outcomes<common::BoxInfo>> pending[2];
    std::mutex mu;
    std::condition_variable arrived_cv;
    int arrived = 0;
    std::promise<size_t> returned[2];  // how many of the other's pending calls had completed
  };
  auto shared = std::make_shared<Shared>();
  shared->records[0].emplace(std::move(*gateway_));
  gateway_.reset();
  shared->records[1].emplace(std::move(*other));
  for (int i = 0; i < 2; ++i) {
    shared->pending[i] = std::make_shared<Outcomes<common::BoxInfo>>();
    shared->records[i]->Box.AsyncQueryInfo(sdk::Context(), {},
                                           [out = shared->pending[i]](auto r) { out->Record(r); });
  }
  ASSERT_TRUE(standin_->WaitForCalls(2, 10s));

  const LetGo how = GetParam();
  for (int i = 0; i < 2; ++i) {
    shared->records[i]->Box.AsyncGetTimeZone(sdk::Context(), {}, [shared, i, how](auto) {
      {
        // Meet the other completion, so that both run at once.
        std::unique_lock lock(shared->mu);
        ++shared->arrived;
        shared->arrived_cv.notify_all();
        shared->arrived_cv.wait_for(lock, 10s, [&] { return shared->arrived == 2; });
      }
      const int theirs = 1 - i;
      if (how == LetGo::kClose) {
        EXPECT_TRUE(shared->records[theirs]->Close().ok());
      } else {
        shared->records[theirs].reset();
      }
      shared->returned[i].set_value(shared->pending[theirs]->size());
    });
  }
  for (int i = 0; i < 2; ++i) {
    auto when = shared->returned[i].get_future();
    if (when.wait_for(20s) != std::future_status::ready) {
      // The completion threads are stuck for good: fail now rather than hang.
      ADD_FAILURE() << "the completions closing each other's record deadlocked";
      std::fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_EQ(when.get(), 1u) << "the other record's pending call completed before its Close returned";
  }
  EXPECT_EQ(shared->arrived, 2) << "the two completions did not run at once";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shared->pending[i]->at(0).error(),
              sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  }
}

TEST_P(AsyncFormTest, AStreamDeliversItsMessagesThenItsEndOnce) {
  messages_.stream = {MakeMsg(1), MakeMsg(2), MakeMsg(3)};
  messages_.end = {StatusCode::ABORTED, "box is going down"};
  OpenServed();
  auto log = ReadStream(GetParam(), *gateway_, sdk::Context());
  ASSERT_TRUE(log->WaitForEnd());
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->ids, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_EQ(log->ends.size(), 1u);
  EXPECT_EQ(log->ends[0], sdk::Status(StatusCode::ABORTED, "box is going down"));
  for (const std::string& t : log->threads) EXPECT_EQ(t, "vlk-completion");
}

TEST_P(AsyncFormTest, CancellingTheContextEndsAStream) {
  OpenRaw({.never = true});
  sdk::Context ctx;
  auto log = ReadStream(GetParam(), *gateway_, ctx);
  ASSERT_TRUE(standin_->WaitForCalls(1, 10s));
  ctx.Cancel();
  ASSERT_TRUE(log->WaitForEnd());
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->ends[0], sdk::Status(StatusCode::CANCELLED, "context canceled"));
  }
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  EXPECT_TRUE(standin_->calls()[0].cancelled);
}

TEST_P(AsyncFormTest, AReaderDestroyedInsideItsOwnCompletionEndsItsStream) {
  // More messages than the reader takes, and a stream that would stay open.
  for (int64_t id = 1; id <= 50; ++id) messages_.stream.push_back(MakeMsg(id));
  messages_.end = {StatusCode::OK, ""};
  OpenServed();
  auto log = ReadStream(GetParam(), *gateway_, sdk::Context(), /*keep=*/2);
  ASSERT_TRUE(log->WaitForEnd());
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(log->ends.size(), 1u);
}

TEST_F(AsyncTest, DestroyingAReaderCompletesItsPendingRecv) {
  OpenRaw({.never = true});
  auto reader = OpenReader();
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  auto got = RecvLater(*reader);
  // A second Recv while one is pending is refused.
  EXPECT_EQ(RecvLater(*reader).get().error().code(), StatusCode::FAILED_PRECONDITION);

  reader = sdk::Error(StatusCode::UNKNOWN, "dropped");  // destroys the reader
  auto end = got.get();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), sdk::Status(StatusCode::CANCELLED, "the stream reader was destroyed"));
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  EXPECT_TRUE(standin_->calls()[0].cancelled);
}

TEST_F(AsyncTest, CloseEndsAStreamWithNoRecvPendingAndClosesTheSocket) {
  OpenRaw({.never = true});
  auto reader = OpenReader();
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  ASSERT_EQ(UnixSocketCount(socket_), 2) << "listener and one connection";

  ASSERT_TRUE(gateway_->Close().ok());
  // The reader is still held, idle: the connection goes all the same.
  for (int i = 0; i < 200 && UnixSocketCount(socket_) > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(UnixSocketCount(socket_), 1);
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  EXPECT_TRUE(standin_->calls()[0].cancelled);

  auto end = RecvLater(*reader).get();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
}

TEST_F(AsyncTest, TheStreamEndStaysTheEnd) {
  messages_.stream = {MakeMsg(7)};
  OpenServed();
  std::promise<std::vector<std::string>> seen;
  sdk::Spawn([](sdk::APIGateway& gateway, std::promise<std::vector<std::string>>& seen) -> sdk::Task<void> {
    std::vector<std::string> steps;
    auto reader = co_await gateway.Message.AsyncLatestMessage(sdk::Context(), {}, sdk::Await);
    for (int i = 0; i < 3 && reader; ++i) {
      auto msg = co_await reader->Recv(sdk::Await);
      steps.push_back(!msg ? msg.error().ToString() : *msg ? "message" : "end");
    }
    seen.set_value(steps);
  }(*gateway_, seen));
  EXPECT_EQ(seen.get_future().get(), (std::vector<std::string>{"message", "end", "end"}));
}

TEST_F(AsyncTest, CallsByPathTakeTheSamePath) {
  common::BoxInfo info;
  info.set_display_name("by path");
  OpenRaw({.replies = {info.SerializeAsString()}});
  const sdk::Conn& conn = gateway_->connection();
  const std::string path = kBox + "QueryInfo";

  std::promise<sdk::StatusOr<std::unique_ptr<google::protobuf::Message>>> called;
  sdk::AsyncCallUnary(conn, sdk::Context(), path, google::protobuf::Empty(),
                      common::BoxInfo::default_instance(),
                      [&](auto r) { called.set_value(std::move(r)); });
  auto message = called.get_future().get();
  ASSERT_TRUE(message.has_value()) << message.error().ToString();
  EXPECT_EQ(static_cast<const common::BoxInfo&>(**message).display_name(), "by path");

  common::BoxInfo into;
  std::promise<sdk::StatusOr<void>> invoked;
  sdk::AsyncInvokeUnary(conn, sdk::Context(), path, google::protobuf::Empty(), &into,
                        [&](sdk::StatusOr<void> r) { invoked.set_value(r); });
  ASSERT_TRUE(invoked.get_future().get().has_value());
  EXPECT_EQ(into.display_name(), "by path");

  // A stream by path: the stand-in's one reply, then the end.
  std::promise<std::vector<std::string>> read;
  sdk::Spawn([](const sdk::Conn& conn, std::string path,
                std::promise<std::vector<std::string>>& read) -> sdk::Task<void> {
    std::vector<std::string> seen;
    auto reader = co_await sdk::AsyncCallServerStream(conn, sdk::Context(), path,
                                                      google::protobuf::Empty(),
                                                      common::BoxInfo::default_instance(), sdk::Await);
    while (reader) {
      auto msg = co_await reader->Recv(sdk::Await);
      if (!msg || !*msg) break;
      seen.push_back(static_cast<const common::BoxInfo&>(**msg).display_name());
    }
    read.set_value(seen);
  }(conn, kLatest, read));
  EXPECT_EQ(read.get_future().get(), (std::vector<std::string>{"by path"}));

  ASSERT_EQ(standin_->calls().size(), 3u);
  EXPECT_EQ(standin_->calls()[0].method, path);
  EXPECT_EQ(standin_->calls()[2].method, kLatest);
}

// Calls in flight together, each started from the completion of the one
// before, as a busy program runs them: with two completion threads, a call's
// events and its end meet on different threads.
TEST_F(AsyncTest, CallsChainedFromTheirCompletionsEachEndOnce) {
  OpenRaw();
  constexpr int kChains = 32;
  constexpr int kCallsEach = 40;
  struct Tally {
    std::mutex mu;
    std::condition_variable done;
    int ok = 0;
    int failed = 0;
    int chains_left = kChains;
    std::string first_failure;
  };
  auto tally = std::make_shared<Tally>();
  std::function<void(int)> next;
  next = [&, tally](int left) {
    gateway_->Box.AsyncQueryInfo(sdk::Context().WithTimeout(30s), {},
                                 [&, tally, left](sdk::StatusOr<common::BoxInfo> got) {
                                   {
                                     std::lock_guard lock(tally->mu);
                                     if (got) {
                                       ++tally->ok;
                                     } else if (tally->failed++ == 0) {
                                       tally->first_failure = got.error().ToString();
                                     }
                                     if (left == 1 && --tally->chains_left == 0) {
                                       tally->done.notify_all();
                                     }
                                   }
                                   if (left > 1) next(left - 1);
                                 });
  };
  for (int i = 0; i < kChains; ++i) next(kCallsEach);
  {
    std::unique_lock lock(tally->mu);
    ASSERT_TRUE(tally->done.wait_for(lock, 90s, [&] { return tally->chains_left == 0; }))
        << tally->ok << " calls ended";
    EXPECT_EQ(tally->ok, kChains * kCallsEach) << tally->first_failure;
    EXPECT_EQ(tally->failed, 0) << tally->first_failure;
  }
  ASSERT_TRUE(gateway_->Close().ok());
  std::lock_guard lock(tally->mu);
  EXPECT_EQ(tally->ok + tally->failed, kChains * kCallsEach) << "a call ended twice";
}

// A thousand open streams (each with a Recv pending) and a thousand unary
// calls in flight on one record: the process gains no thread for them, and
// Close completes all of them.
TEST_F(AsyncTest, AThousandStreamsAndCallsOnABoundedNumberOfThreads) {
  OpenRaw({.never = true});
  constexpr int kEach = 1000;

  auto open_some = [&](int n, const std::shared_ptr<Outcomes<common::BoxInfo>>& calls,
                       std::vector<std::shared_ptr<StreamLog>>& streams) {
    for (int i = 0; i < n; ++i) {
      streams.push_back(ReadStream(Form::kCallback, *gateway_, sdk::Context()));
      gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, [calls](sdk::StatusOr<common::BoxInfo> r) {
        calls->Record(std::move(r));
      });
    }
  };
  auto calls = std::make_shared<Outcomes<common::BoxInfo>>();
  std::vector<std::shared_ptr<StreamLog>> streams;
  // A few first, so that every thread that does not depend on the count runs.
  open_some(10, calls, streams);
  ASSERT_TRUE(standin_->WaitForCalls(20, 20s));
  std::this_thread::sleep_for(200ms);
  const auto few = Threads();

  open_some(kEach - 10, calls, streams);
  ASSERT_TRUE(standin_->WaitForCalls(2 * kEach, 60s)) << standin_->calls().size();
  std::this_thread::sleep_for(200ms);
  const auto many = Threads();
  std::cout << "threads with 10 streams and calls:" << Describe(few) << "\nwith " << kEach
            << " of each:" << Describe(many) << "\n";
  EXPECT_EQ(many.at("vlk-completion"), CompletionThreadsAsked());
  // gRPC's executor adds threads of its own while it is busy, up to twice the
  // cores, whatever the number of calls (on a loaded machine it went from 1
  // to 4 here): it is held to that bound apart from the others.
  constexpr const char* kExecutor = "default-executo";
  auto others = [&](std::map<std::string, int> threads) {
    threads.erase(kExecutor);
    return Count(threads);
  };
  EXPECT_LE(others(many), others(few) + 2) << "threads grow with the number of streams";
  const int executor = many.count(kExecutor) ? many.at(kExecutor) : 0;
  EXPECT_LE(executor, 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(calls->size(), 0u);

  ASSERT_TRUE(gateway_->Close().ok());
  EXPECT_EQ(calls->size(), size_t{kEach});
  for (const auto& log : streams) {
    std::lock_guard lock(log->mu);
    ASSERT_EQ(log->ends.size(), 1u);
    EXPECT_EQ(log->ends[0].code(), StatusCode::UNAVAILABLE);
  }
}

}  // namespace
}  // namespace velkora::testing

namespace velkora::testing {
namespace {

// Run in a process of its own by the test below, with VLK_COMPLETION_THREADS
// as that test sets it: one call, then the completion threads and the
// library's warnings on standard output.
TEST_F(AsyncTest, DISABLED_CompletionThreadsReport) {
  std::vector<std::string> warnings;
  std::mutex mu;
  sdk::SetLogSink([&](const sdk::LogRecord& record) {
    std::lock_guard lock(mu);
    if (record.level == sdk::LogLevel::kWarning) warnings.push_back(sdk::FormatLogRecord(record));
  });
  // The program's own choice, as the test below passes it.
  const char* set = std::getenv("VLK_TEST_SET_COMPLETION_THREADS");
  if (set != nullptr) {
    std::cout << "set: " << sdk::SetCompletionThreads(std::atoi(set)).ToString() << "\n";
  }
  OpenRaw();
  std::promise<sdk::Status> done;
  gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, [&](sdk::StatusOr<common::BoxInfo> r) {
    done.set_value(r ? sdk::Status() : r.error());
  });
  ASSERT_TRUE(done.get_future().get().ok());
  std::cout << "completion threads: " << Threads()["vlk-completion"] << "\n";
  if (set != nullptr) {
    std::cout << "set again: " << sdk::SetCompletionThreads(2).ToString() << "\n";
  }
  sdk::SetLogSink(nullptr);
  for (const auto& w : warnings) std::cout << w << "\n";
}

// How many threads poll the completion queue is the application's to choose,
// with SetCompletionThreads before the first connection opens, or else with
// VLK_COMPLETION_THREADS, read when it opens; a value the library does not
// take is reported and the default, one, used.
TEST(CompletionThreadsTest, AsTheProgramOrTheEnvironmentAsks) {
  struct Case {
    std::string env;  // "-NAME" unsets
    int threads;
    bool warned;
    std::string set = "";   // the program's SetCompletionThreads, if any
    std::string says = "";  // what it answered
  } cases[] = {
      {"-VLK_COMPLETION_THREADS", 1, false},  {"VLK_COMPLETION_THREADS=1", 1, false},
      {"VLK_COMPLETION_THREADS=3", 3, false}, {"VLK_COMPLETION_THREADS=0", 1, true},
      {"VLK_COMPLETION_THREADS=65", 1, true}, {"VLK_COMPLETION_THREADS=two", 1, true},
      {"VLK_COMPLETION_THREADS=", 1, true},   {"VLK_COMPLETION_THREADS=2x", 1, true},
      {"-VLK_COMPLETION_THREADS", 4, false, "4", "set: OK"},
      {"VLK_COMPLETION_THREADS=2", 3, false, "3", "set: OK"},
      {"VLK_COMPLETION_THREADS=two", 2, false, "2", "set: OK"},
      {"-VLK_COMPLETION_THREADS", 1, false, "0",
       "set: InvalidArgument: the number of completion threads must be from 1 to 64, not 0"},
      {"VLK_COMPLETION_THREADS=3", 3, false, "65",
       "set: InvalidArgument: the number of completion threads must be from 1 to 64, not 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.set);
    std::vector<std::string> env = {c.env};
    if (!c.set.empty()) env.push_back("VLK_TEST_SET_COMPLETION_THREADS=" + c.set);
    const RunResult run = RunProcess(
        {"/proc/self/exe", "--gtest_filter=AsyncTest.DISABLED_CompletionThreadsReport",
         "--gtest_also_run_disabled_tests"},
        env, 60s);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("completion threads: " + std::to_string(c.threads) + "\n"),
              std::string::npos)
        << run.out;
    const bool warned =
        run.out.find("problem=\"VLK_COMPLETION_THREADS is not a number from 1 to 64, ignored\"") !=
        std::string::npos;
    EXPECT_EQ(warned, c.warned) << run.out;
    if (!c.set.empty()) {
      EXPECT_NE(run.out.find(c.says + "\n"), std::string::npos) << run.out;
      // Once the threads run, their number stays.
      EXPECT_NE(run.out.find("set again: FailedPrecondition: the completion threads already run (" +
                             std::to_string(c.threads) +
                             "): set their number before the first connection opens\n"),
                std::string::npos)
          << run.out;
    }
  }
}

}  // namespace
}  // namespace velkora::testing
