// Client-streaming and bidirectional calls without blocking (sdk/generic.h):
// writes that complete once gRPC has taken the message, a Recv and a Write
// pending at once, the one answer of a client stream, how each kind ends
// (status, deadline, cancellation, Close, a destroyed handle) with operations
// pending on both sides, and a writer held back by a server that does not read.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "common/file_handler.pb.h"
#include "sdk/generic.h"
#include "sdk/task.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;
namespace pb = google::protobuf;

const std::string kCreateDir = "/velkora.apis.common.FileHandler/createDir";       // client stream
const std::string kWalkDuplex = "/velkora.apis.common.FileHandler/walkDirDuplex";  // bidirectional

common::CreateDirRequest Dir(const std::string& path) {
  common::CreateDirRequest r;
  r.set_path(path);
  return r;
}

common::WalkDirRequest Walk(const std::string& path) {
  common::WalkDirRequest r;
  r.set_path(path);
  return r;
}

std::string Reply(const std::string& path) {
  common::WalkDirReply r;
  r.set_path(path);
  return r.SerializeAsString();
}

// A callback token whose outcome a test waits for.
template <class T>
struct Pending {
  std::shared_ptr<std::promise<sdk::StatusOr<T>>> promise =
      std::make_shared<std::promise<sdk::StatusOr<T>>>();
  std::future<sdk::StatusOr<T>> future = promise->get_future();
  auto token() {
    return [p = promise](sdk::StatusOr<T> outcome) { p->set_value(std::move(outcome)); };
  }
  bool ready(std::chrono::milliseconds within = 20s) {
    return future.wait_for(within) == std::future_status::ready;
  }
  sdk::StatusOr<T> get() { return future.get(); }
};

sdk::Status StatusOf(const sdk::StatusOr<void>& s) { return s ? sdk::Status() : s.error(); }

class AsyncClientStreamTest : public ConnectedTest {
 protected:
  const sdk::Conn& conn() { return gateway_->connection(); }

  sdk::AsyncMessageWriter OpenWriter(const sdk::Context& ctx = sdk::Context()) {
    Pending<sdk::AsyncMessageWriter> open;
    sdk::AsyncCallClientStream(conn(), ctx, kCreateDir, pb::Empty::default_instance(),
                               open.token());
    EXPECT_TRUE(open.ready());
    auto writer = open.get();
    if (!writer) ADD_FAILURE() << writer.error().ToString();
    return std::move(*writer);
  }
  sdk::AsyncMessageReaderWriter OpenBidi(const sdk::Context& ctx = sdk::Context()) {
    Pending<sdk::AsyncMessageReaderWriter> open;
    sdk::AsyncCallBidiStream(conn(), ctx, kWalkDuplex, common::WalkDirReply::default_instance(),
                             open.token());
    EXPECT_TRUE(open.ready());
    auto rw = open.get();
    if (!rw) ADD_FAILURE() << rw.error().ToString();
    return std::move(*rw);
  }
  template <class Handle, class Request>
  sdk::Status Write(Handle& h, const Request& request) {
    Pending<void> w;
    h.Write(request, w.token());
    if (!w.ready()) return sdk::Status(StatusCode::UNKNOWN, "the write never completed");
    return StatusOf(w.get());
  }
};

TEST_F(AsyncClientStreamTest, ClientStreamSendsEveryRequestThenGetsTheOneAnswer) {
  sdk::AsyncMessageWriter writer = OpenWriter();
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(Write(writer, Dir(path)).ok());
  // A request with invalid UTF-8 is refused and not sent.
  EXPECT_EQ(Write(writer, Dir("caf\xe9")).code(), StatusCode::INTERNAL);
  Pending<std::unique_ptr<pb::Message>> answer;
  writer.Finish(answer.token());
  ASSERT_TRUE(answer.ready());
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().ToString();
  EXPECT_EQ((*got)->GetDescriptor()->full_name(), "google.protobuf.Empty");

  auto calls = standin_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kCreateDir);
  ASSERT_EQ(calls[0].requests.size(), 3u);
  EXPECT_EQ(calls[0].requests[2], Dir("/c").SerializeAsString());
  // Once finished, the writer refuses more.
  EXPECT_EQ(Write(writer, Dir("/d")).code(), StatusCode::FAILED_PRECONDITION);
}

// A Recv waits while the requests go out: each answer arrives as its request
// is read, then the end after WritesDone. Written as a coroutine.
TEST_F(AsyncClientStreamTest, BidiStreamHasARecvAndAWritePendingAtOnce) {
  standin_->SetAnswer(kWalkDuplex, {.replies = {Reply("r1"), Reply("r2"), Reply("r3")}});
  std::promise<std::vector<std::string>> seen;
  sdk::Spawn([](const sdk::Conn& conn, std::promise<std::vector<std::string>>& seen)
                 -> sdk::Task<void> {
    std::vector<std::string> got;
    auto rw = co_await sdk::AsyncCallBidiStream(conn, sdk::Context(), kWalkDuplex,
                                                common::WalkDirReply::default_instance(),
                                                sdk::Await);
    if (!rw) {
      got.push_back("open: " + rw.error().ToString());
    } else {
      for (const char* path : {"/1", "/2", "/3"}) {
        auto write = co_await rw->Write(Walk(path), sdk::Await);
        if (!write) got.push_back("write: " + write.error().ToString());
        auto msg = co_await rw->Recv(sdk::Await);
        if (!msg || !*msg) {
          got.push_back("recv: " + (msg ? std::string("end") : msg.error().ToString()));
          break;
        }
        got.push_back(static_cast<const common::WalkDirReply&>(**msg).path());
      }
      auto done = co_await rw->WritesDone(sdk::Await);
      if (!done) got.push_back("writes done: " + done.error().ToString());
      auto end = co_await rw->Recv(sdk::Await);
      got.push_back(end && !*end ? "end" : "no end");
    }
    seen.set_value(got);
  }(conn(), seen));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"r1", "r2", "r3", "end"}));

  // Now a Recv pending first, and the Write that provokes its answer after.
  standin_->SetAnswer(kWalkDuplex, {.replies = {Reply("late")}});
  sdk::AsyncMessageReaderWriter rw = OpenBidi();
  Pending<std::unique_ptr<pb::Message>> recv;
  rw.Recv(recv.token());
  EXPECT_FALSE(recv.ready(100ms));
  ASSERT_TRUE(Write(rw, Walk("/x")).ok());
  ASSERT_TRUE(recv.ready());
  auto msg = recv.get();
  ASSERT_TRUE(msg && *msg) << (msg ? "end" : msg.error().ToString());
  EXPECT_EQ(static_cast<const common::WalkDirReply&>(**msg).path(), "late");
}

TEST_F(AsyncClientStreamTest, OneOperationOfEachSideAtATime) {
  standin_->SetAnswer(kWalkDuplex, {.stall = true});
  sdk::AsyncMessageReaderWriter rw = OpenBidi();
  Pending<std::unique_ptr<pb::Message>> first, second;
  rw.Recv(first.token());
  rw.Recv(second.token());
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.get().error().code(), StatusCode::FAILED_PRECONDITION);
  // Writes until one stays pending (the server reads nothing), then a second.
  const common::WalkDirRequest big = Walk(std::string(64 * 1024, 'x'));
  for (int i = 0; i < 2048; ++i) {
    Pending<void> w;
    rw.Write(big, w.token());
    if (w.ready(300ms)) {
      ASSERT_TRUE(w.get()) << "write " << i;
      continue;
    }
    Pending<void> again;
    rw.Write(big, again.token());
    ASSERT_TRUE(again.ready());
    EXPECT_EQ(StatusOf(again.get()).code(), StatusCode::FAILED_PRECONDITION);
    Pending<void> done;
    rw.WritesDone(done.token());
    ASSERT_TRUE(done.ready());
    EXPECT_EQ(StatusOf(done.get()).code(), StatusCode::FAILED_PRECONDITION);
    // Destroying the handle ends the stream: both pending operations complete.
    { sdk::AsyncMessageReaderWriter gone = std::move(rw); }
    ASSERT_TRUE(w.ready());
    EXPECT_EQ(StatusOf(w.get()).code(), StatusCode::CANCELLED);
    ASSERT_TRUE(first.ready());
    EXPECT_EQ(first.get().error().code(), StatusCode::CANCELLED);
    return;
  }
  FAIL() << "the writer never waited";
}

// How each kind ends, with an operation of each side pending when the end
// comes: the server's status, the deadline, a cancelled context, Close.
enum class Kind { kClient, kBidi };
enum class End { kStatus, kDeadline, kCancel, kClose };
struct EndCase {
  Kind kind;
  End end;
  sdk::Status expected;
};

class AsyncClientStreamEndTest : public AsyncClientStreamTest,
                                 public ::testing::WithParamInterface<EndCase> {};

const sdk::Status kAborted(StatusCode::ABORTED, "dir exists");
INSTANTIATE_TEST_SUITE_P(
    Ends, AsyncClientStreamEndTest,
    ::testing::Values(EndCase{Kind::kClient, End::kStatus, kAborted},
                      EndCase{Kind::kBidi, End::kStatus, kAborted},
                      EndCase{Kind::kClient, End::kDeadline, {StatusCode::DEADLINE_EXCEEDED, ""}},
                      EndCase{Kind::kBidi, End::kDeadline, {StatusCode::DEADLINE_EXCEEDED, ""}},
                      EndCase{Kind::kClient, End::kCancel, {StatusCode::CANCELLED, "context canceled"}},
                      EndCase{Kind::kBidi, End::kCancel, {StatusCode::CANCELLED, "context canceled"}},
                      EndCase{Kind::kClient, End::kClose, {StatusCode::UNAVAILABLE, "connection closed"}},
                      EndCase{Kind::kBidi, End::kClose, {StatusCode::UNAVAILABLE, "connection closed"}}));

TEST_P(AsyncClientStreamEndTest, EndsWithWhatEndedIt) {
  const EndCase& c = GetParam();
  const std::string& path = c.kind == Kind::kClient ? kCreateDir : kWalkDuplex;
  if (c.end == End::kStatus) {
    standin_->SetAnswer(path, {.code = grpc::StatusCode::ABORTED, .message = "dir exists",
                               .replies = {}});
  } else {
    standin_->SetAnswer(path, {.never = true});
  }
  sdk::Context ctx = c.end == End::kDeadline ? sdk::Context().WithTimeout(300ms)
                                             : sdk::Context().WithCancel();
  std::optional<sdk::AsyncMessageWriter> writer;
  std::optional<sdk::AsyncMessageReaderWriter> rw;
  Pending<std::unique_ptr<pb::Message>> outcome;
  if (c.kind == Kind::kClient) {
    writer.emplace(OpenWriter(ctx));
    ASSERT_TRUE(Write(*writer, Dir("/a")).ok());
    writer->Finish(outcome.token());
  } else {
    rw.emplace(OpenBidi(ctx));
    ASSERT_TRUE(Write(*rw, Walk("/a")).ok());
    // The server answers with its status once the client has closed its side.
    if (c.end == End::kStatus) {
      Pending<void> done;
      rw->WritesDone(done.token());
      ASSERT_TRUE(done.ready());
      ASSERT_TRUE(done.get());
    }
    rw->Recv(outcome.token());
  }
  if (c.end == End::kCancel || c.end == End::kClose) {
    ASSERT_TRUE(standin_->WaitForCalls(1, 10s));
    EXPECT_FALSE(outcome.ready(50ms));
    if (c.end == End::kCancel) {
      ctx.Cancel();
    } else {
      ASSERT_TRUE(gateway_->Close().ok());
      // Close has delivered what was pending before it returned.
      EXPECT_TRUE(outcome.ready(0ms));
    }
  }
  ASSERT_TRUE(outcome.ready());
  auto got = outcome.get();
  ASSERT_FALSE(got) << "a message or the end";
  EXPECT_EQ(got.error().code(), c.expected.code()) << got.error().ToString();
  if (!c.expected.message().empty()) {
    EXPECT_EQ(got.error().message(), c.expected.message());
  }
  // Once ended, writing fails.
  sdk::Status late = writer ? Write(*writer, Dir("/b")) : Write(*rw, Walk("/b"));
  EXPECT_FALSE(late.ok());
}

// A server that reads nothing holds a writer back: each write starts from the
// completion of the one before, and after the transport's windows fill, the
// next completes only when the call ends (here by Close, with a read also
// pending): both complete with Unavailable before Close returns.
TEST_F(AsyncClientStreamTest, AWriterWaitsForAServerThatDoesNotRead) {
  standin_->SetAnswer(kWalkDuplex, {.stall = true});
  sdk::AsyncMessageReaderWriter rw = OpenBidi();
  const common::WalkDirRequest big = Walk(std::string(64 * 1024, 'x'));
  struct Loop {
    sdk::AsyncMessageReaderWriter* rw;
    const common::WalkDirRequest* big;
    std::atomic<int> written{0};
    std::promise<sdk::Status> end;
    void Next() {
      rw->Write(*big, [this](sdk::StatusOr<void> s) {
        if (!s) return end.set_value(s.error());
        ++written;
        Next();
      });
    }
  } loop{&rw, &big};
  loop.Next();
  Pending<std::unique_ptr<pb::Message>> read;
  rw.Recv(read.token());

  int before = -1;
  for (int i = 0; i < 100 && loop.written.load() != before; ++i) {
    before = loop.written.load();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(loop.written.load(), before) << "the writer never waited";
  EXPECT_LT(loop.written.load(), 1024);

  auto write_end = loop.end.get_future();
  ASSERT_TRUE(gateway_->Close().ok());
  ASSERT_EQ(write_end.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(write_end.get(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  ASSERT_TRUE(read.ready(0ms));
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
}

}  // namespace
}  // namespace velkora::testing
