// The library's non-blocking operations with Asio's completion tokens: each
// token gets the blocking call's outcome once, on the handler's executor (an
// io_context's own thread), also after a deadline, a cancellation or Close;
// a stream is read from an Asio coroutine; a pending operation keeps its
// io_context running.
#include <atomic>
#include <future>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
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

}  // namespace
}  // namespace velkora::testing
