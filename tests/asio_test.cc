// The library's non-blocking operations with Asio's completion tokens: each
// token gets the blocking call's outcome once, on the handler's executor (an
// io_context's own thread), also after a deadline, a cancellation or Close;
// a stream is read from an Asio coroutine; a pending operation keeps its
// io_context running; a coroutine on the library's completion executor runs
// on its completion threads, also when it closes the record.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "sdk/asio.h"
#include "sdk/gateway.h"
#include "tests/support/async.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;

const std::string kQueryInfo = "/velkora.apis.common.BoxService/QueryInfo";
const std::string kLatest = "/velkora.apis.common.MessageService/LatestMessage";

// What co_spawn and use_awaitable ask of an executor.
static_assert(asio::execution::is_executor<sdk::CompletionExecutor>::value);
static_assert(std::is_convertible_v<sdk::CompletionExecutor, asio::any_io_executor>);

enum class Token { kUseAwaitable, kUseFuture, kDeferred, kBoundHandler };

// An io_context run by a thread of its own for the length of a test.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts op, a callable that takes a completion token and starts one
// operation with it, with the given Asio token; the outcome goes to out.
// Handlers and coroutines belong to io's executor; a future is waited for on
// a thread of its own.
template <class T, class Op>
void Start(Token token, asio::io_context& io, Op op, const std::shared_ptr<Outcomes<T>>& out) {
  auto record = [out](sdk::StatusOr<T> outcome) { out->Record(std::move(outcome)); };
  switch (token) {
    case Token::kUseAwaitable:
      asio::co_spawn(
          io, [op, out]() -> asio::awaitable<void> { out->Record(co_await op(asio::use_awaitable)); },
          asio::detached);
      break;
    case Token::kUseFuture:
      std::thread([future = op(asio::use_future), out]() mutable {
        out->Record(future.get());
      }).detach();
      break;
    case Token::kDeferred: {
      auto deferred = op(asio::experimental::deferred);
      std::move(deferred)(asio::bind_executor(io, record));
      break;
    }
    case Token::kBoundHandler:
      op(asio::bind_executor(io, record));
      break;
  }
}

using AsioTest = ServedGatewayTest;

class AsioTokenTest : public AsioTest, public ::testing::WithParamInterface<Token> {
 protected:
  // Where the token's outcomes must arrive: on the io_context's thread, but
  // for a future, which is set on a completion thread of the library.
  bool OnTheirExecutor(Outcomes<common::BoxInfo>& out) {
    return GetParam() == Token::kUseFuture || out.AllOn(io_.id());
  }
  IoThread io_;
};

INSTANTIATE_TEST_SUITE_P(Tokens, AsioTokenTest,
                         ::testing::Values(Token::kUseAwaitable, Token::kUseFuture,
                                           Token::kDeferred, Token::kBoundHandler),
                         [](const auto& info) {
                           switch (info.param) {
                             case Token::kUseAwaitable: return "UseAwaitable";
                             case Token::kUseFuture: return "UseFuture";
                             case Token::kDeferred: return "Deferred";
                             case Token::kBoundHandler: return "BoundHandler";
                           }
                           return "";
                         });

TEST_P(AsioTokenTest, UnaryOutcomesArriveOnTheHandlersExecutor) {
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
  };
  OpenRaw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->SetAnswer(kQueryInfo, c.answer);
    auto out = std::make_shared<Outcomes<common::BoxInfo>>();
    Start(GetParam(), io_.io(),
          [&gateway = *gateway_](auto&& token) {
            return gateway.Box.AsyncQueryInfo(sdk::Context(), {}, std::move(token));
          },
          out);
    ASSERT_TRUE(out->WaitFor(1));
    auto got = out->at(0);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().ToString());
    if (got) {
      EXPECT_EQ(got->display_name(), "kitchen box");
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    EXPECT_TRUE(OnTheirExecutor(*out));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(out->size(), 1u) << "delivered more than once";
  }
}

TEST_P(AsioTokenTest, DeadlineAndCancellationEndACallInFlight) {
  OpenRaw({.never = true});
  auto late = std::make_shared<Outcomes<common::BoxInfo>>();
  Start(GetParam(), io_.io(),
        [&gateway = *gateway_](auto&& token) {
          return gateway.Box.AsyncQueryInfo(sdk::Context().WithTimeout(300ms), {}, std::move(token));
        },
        late);
  sdk::Context ctx;
  auto cancelled = std::make_shared<Outcomes<common::BoxInfo>>();
  Start(GetParam(), io_.io(),
        [&gateway = *gateway_, ctx](auto&& token) {
          return gateway.Box.AsyncQueryInfo(ctx, {}, std::move(token));
        },
        cancelled);
  ASSERT_TRUE(standin_->WaitForCalls(2, 10s));
  ctx.Cancel();

  ASSERT_TRUE(late->WaitFor(1) && cancelled->WaitFor(1));
  EXPECT_EQ(late->at(0).error().code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(cancelled->at(0).error(), sdk::Status(StatusCode::CANCELLED, "context canceled"));
  EXPECT_TRUE(OnTheirExecutor(*late) && OnTheirExecutor(*cancelled));
  ASSERT_TRUE(standin_->WaitForDone(2, 5s));
  for (const auto& call : standin_->calls()) EXPECT_TRUE(call.cancelled);
}

TEST_P(AsioTokenTest, CloseCompletesPendingCallsOnce) {
  OpenRaw({.never = true});
  constexpr int kCalls = 5;
  auto calls = std::make_shared<Outcomes<common::BoxInfo>>();
  for (int i = 0; i < kCalls; ++i) {
    Start(GetParam(), io_.io(),
          [&gateway = *gateway_](auto&& token) {
            return gateway.Box.AsyncQueryInfo(sdk::Context(), {}, std::move(token));
          },
          calls);
  }
  ASSERT_TRUE(standin_->WaitForCalls(kCalls, 10s));
  ASSERT_TRUE(gateway_->Close().ok());
  ASSERT_TRUE(calls->WaitFor(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls->at(i).error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  }
  EXPECT_TRUE(OnTheirExecutor(*calls));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls->size(), size_t{kCalls}) << "a call completed twice";
}

TEST_F(AsioTest, ADeferredOperationStartsWhenItIsLaunched) {
  OpenRaw();
  auto deferred = gateway_->Box.AsyncQueryInfo(sdk::Context(), {}, asio::experimental::deferred);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(standin_->calls().empty()) << "sent before it was launched";
  std::future<sdk::StatusOr<common::BoxInfo>> done = std::move(deferred)(asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(standin_->calls().size(), 1u);
}

// An io_context whose only work is a pending operation's handler: run()
// returns once the handler has run, not before the answer came.
TEST_F(AsioTest, APendingOperationKeepsItsIoContextRunning) {
  common::BoxInfo info;
  info.set_display_name("kitchen box");
  OpenRaw({.replies = {info.SerializeAsString()}, .delay = 200ms});
  asio::io_context io;
  std::optional<sdk::StatusOr<common::BoxInfo>> got;
  gateway_->Box.AsyncQueryInfo(
      sdk::Context(), {},
      asio::bind_executor(io, [&](sdk::StatusOr<common::BoxInfo> outcome) { got = std::move(outcome); }));
  io.run();
  ASSERT_TRUE(got.has_value()) << "io_context::run returned with the call pending";
  ASSERT_TRUE(got->has_value()) << got->error().ToString();
  EXPECT_EQ((*got)->display_name(), "kitchen box");
}

// A stream read from an Asio coroutine on an io_context that the test thread
// runs: the coroutine resumes there after every read.
TEST_F(AsioTest, AStreamIsReadFromACoroutineOnTheIoContextsThread) {
  messages_.stream = {MakeMsg(1), MakeMsg(2), MakeMsg(3)};
  messages_.end = {StatusCode::ABORTED, "box is going down"};
  OpenServed();

  std::vector<int64_t> ids;
  std::optional<sdk::Status> end;
  std::atomic<bool> elsewhere{false};
  const auto self = std::this_thread::get_id();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto reader =
            co_await gateway_->Message.AsyncLatestMessage(sdk::Context(), {}, asio::use_awaitable);
        if (!reader) {
          end = reader.error();
          co_return;
        }
        for (;;) {
          auto msg = co_await reader->Recv(asio::use_awaitable);
          if (std::this_thread::get_id() != self) elsewhere = true;
          if (!msg || !*msg) {
            end = msg ? sdk::Status() : msg.error();
            co_return;
          }
          ids.push_back((*msg)->id());
        }
      },
      asio::detached);
  io.run();

  EXPECT_FALSE(elsewhere) << "the coroutine resumed off the io_context's thread";
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(end.has_value()) << "io_context::run returned before the stream ended";
  EXPECT_EQ(*end, sdk::Status(StatusCode::ABORTED, "box is going down"));
}

// A coroutine spawned on the completion executor from the test's thread makes
// calls and reads a stream: it runs on a completion thread from its start,
// and resumes on one after every outcome. Work dispatched to the executor
// there runs at once, work posted to it later.
TEST_F(AsioTest, ACoroutineOnTheCompletionExecutorRunsOnCompletionThreads) {
  common::BoxInfo info;
  info.set_display_name("kitchen box");
  OpenRaw({.replies = {info.SerializeAsString()}});
  standin_->SetAnswer(kLatest, {.code = grpc::StatusCode::ABORTED,
                                .message = "box is going down",
                                .replies = {MakeMsg(1).SerializeAsString(),
                                            MakeMsg(2).SerializeAsString(),
                                            MakeMsg(3).SerializeAsString()}});
  struct Seen {
    std::vector<std::string> threads;  // where it ran: at its start, after each outcome
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    std::optional<sdk::Status> end;
    bool dispatched_at_once = false;
    bool posted_at_once = true;
  };
  auto run = [&gateway = *gateway_]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.threads.push_back(ThreadName());
    for (int i = 0; i < 3; ++i) {
      auto got = co_await gateway.Box.AsyncQueryInfo(sdk::Context(), {}, asio::use_awaitable);
      seen.threads.push_back(ThreadName());
      seen.names.push_back(got ? got->display_name() : got.error().ToString());
    }
    auto reader =
        co_await gateway.Message.AsyncLatestMessage(sdk::Context(), {}, asio::use_awaitable);
    seen.threads.push_back(ThreadName());
    if (!reader) {
      seen.end = reader.error();
      co_return seen;
    }
    for (;;) {
      auto msg = co_await reader->Recv(asio::use_awaitable);
      seen.threads.push_back(ThreadName());
      if (!msg || !*msg) {
        seen.end = msg ? sdk::Status() : msg.error();
        break;
      }
      seen.ids.push_back((*msg)->id());
    }
    // Posted work may run on another completion thread meanwhile, but not
    // inside the post on this one.
    auto posting = std::make_shared<std::atomic<bool>>(true);
    auto at_once = std::make_shared<std::atomic<bool>>(false);
    asio::post(sdk::CompletionExecutor(),
               [posting, at_once, poster = std::this_thread::get_id()] {
                 if (*posting && std::this_thread::get_id() == poster) *at_once = true;
               });
    *posting = false;
    co_await asio::post(sdk::CompletionExecutor(), asio::use_awaitable);
    seen.posted_at_once = *at_once;
    seen.threads.push_back(ThreadName());
    asio::dispatch(sdk::CompletionExecutor(), [&seen] { seen.dispatched_at_once = true; });
    co_return seen;
  };
  std::future<Seen> done = asio::co_spawn(sdk::CompletionExecutor(), run(), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  const Seen seen = done.get();

  EXPECT_EQ(seen.names, (std::vector<std::string>(3, "kitchen box")));
  EXPECT_EQ(seen.ids, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(seen.end.has_value());
  EXPECT_EQ(*seen.end, sdk::Status(StatusCode::ABORTED, "box is going down"));
  // Its start, 3 calls, the opening, 3 messages and the end, the post.
  EXPECT_EQ(seen.threads, std::vector<std::string>(10, "vlk-completion"));
  EXPECT_TRUE(seen.dispatched_at_once);
  EXPECT_FALSE(seen.posted_at_once);
}

// Close from inside a coroutine on the completion executor: the other
// coroutines' pending calls resume with Unavailable, once each, on a
// completion thread, before Close returns; a call made after it fails the
// same way, and the closing coroutine resumes on a completion thread too.
TEST_F(AsioTest, CloseFromACoroutineOnTheCompletionExecutor) {
  OpenRaw({.never = true});
  constexpr int kCalls = 5;
  auto pending = std::make_shared<Outcomes<common::BoxInfo>>();
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        sdk::CompletionExecutor(),
        [&gateway = *gateway_, pending]() -> asio::awaitable<void> {
          pending->Record(
              co_await gateway.Box.AsyncQueryInfo(sdk::Context(), {}, asio::use_awaitable));
        },
        asio::detached);
  }
  ASSERT_TRUE(standin_->WaitForCalls(kCalls, 10s));

  struct Closed {
    sdk::Status status;
    size_t completed_before_return = 0;
    std::optional<sdk::StatusOr<common::BoxInfo>> after;
    std::string thread_after;
  };
  auto close = [&gateway = *gateway_, pending]() -> asio::awaitable<Closed> {
    Closed closed;
    closed.status = gateway.Close();
    closed.completed_before_return = pending->size();
    closed.after = co_await gateway.Box.AsyncQueryInfo(sdk::Context(), {}, asio::use_awaitable);
    closed.thread_after = ThreadName();
    co_return closed;
  };
  std::future<Closed> done = asio::co_spawn(sdk::CompletionExecutor(), close(), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  const Closed closed = done.get();

  EXPECT_TRUE(closed.status.ok()) << closed.status.ToString();
  EXPECT_EQ(closed.completed_before_return, size_t{kCalls});
  const sdk::Status unavailable(StatusCode::UNAVAILABLE, "connection closed");
  ASSERT_TRUE(closed.after.has_value());
  ASSERT_FALSE(closed.after->has_value());
  EXPECT_EQ(closed.after->error(), unavailable);
  EXPECT_EQ(closed.thread_after, "vlk-completion");
  ASSERT_TRUE(pending->WaitFor(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(pending->at(i).error(), unavailable);
  EXPECT_TRUE(pending->AllOnCompletionThreads());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pending->size(), size_t{kCalls}) << "a call completed twice";
}

}  // namespace
}  // namespace velkora::testing
