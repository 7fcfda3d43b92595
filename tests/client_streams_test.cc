// Client-streaming and bidirectional calls by method path (sdk/generic.h):
// requests written one at a time, answers at the end or as they come, and
// the rules every call keeps (status, deadline, cancellation, Close, UTF-8),
// with reading and writing on two threads, and a writer held back by a server
// that does not read; and the same without blocking: writes that complete
// once gRPC has taken the message, a Recv and a Write pending at once, Close
// and a destroyed handle with operations pending on both sides.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "common/file_handler.client.h"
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

const std::string kCreateDir = "/velkora.apis.common.FileHandler/createDir";  // client stream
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

std::string PathOf(const pb::Message& m) { return static_cast<const common::WalkDirReply&>(m).path(); }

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

class ClientStreamTest : public ConnectedTest {
 protected:
  const sdk::Conn& conn() { return gateway_->connection(); }

  // The non-blocking forms, opened and written with a wait for each outcome.
  template <class Handle, class Open>
  Handle OpenAsync(Open open) {
    Pending<Handle> opened;
    open(opened.token());
    EXPECT_TRUE(opened.ready());
    auto handle = opened.get();
    if (!handle) ADD_FAILURE() << handle.error().ToString();
    return std::move(*handle);
  }
  sdk::AsyncMessageWriter OpenWriter(const sdk::Context& ctx = sdk::Context()) {
    return OpenAsync<sdk::AsyncMessageWriter>([&](auto token) {
      sdk::AsyncCallClientStream(conn(), ctx, kCreateDir, pb::Empty::default_instance(), token);
    });
  }
  sdk::AsyncMessageReaderWriter OpenBidi(const sdk::Context& ctx = sdk::Context()) {
    return OpenAsync<sdk::AsyncMessageReaderWriter>([&](auto token) {
      sdk::AsyncCallBidiStream(conn(), ctx, kWalkDuplex, common::WalkDirReply::default_instance(),
                               token);
    });
  }
  template <class Handle, class Request>
  sdk::Status Write(Handle& h, const Request& request) {
    Pending<void> w;
    h.Write(request, w.token());
    if (!w.ready()) return sdk::Status(StatusCode::UNKNOWN, "the write never completed");
    return StatusOf(w.get());
  }
};

TEST_F(ClientStreamTest, ClientStreamSendsEveryRequestThenGetsTheOneAnswer) {
  auto writer = sdk::CallClientStream(conn(), sdk::Context(), kCreateDir, pb::Empty::default_instance());
  ASSERT_TRUE(writer) << writer.error().ToString();
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(writer->Write(Dir(path)).ok());
  auto answer = writer->Finish();
  ASSERT_TRUE(answer) << answer.error().ToString();
  EXPECT_EQ((*answer)->GetDescriptor()->full_name(), "google.protobuf.Empty");

  auto calls = standin_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kCreateDir);
  ASSERT_EQ(calls[0].requests.size(), 3u);
  EXPECT_EQ(calls[0].requests[2], Dir("/c").SerializeAsString());
}

// Each request is answered as it arrives, while the writer is still writing:
// the reader runs on its own thread.
TEST_F(ClientStreamTest, BidiStreamReadsAndWritesOnTwoThreads) {
  standin_->SetAnswer(kWalkDuplex, {.replies = {Reply("r1"), Reply("r2"), Reply("r3")}});
  auto stream = sdk::CallBidiStream(conn(), sdk::Context(), kWalkDuplex,
                                    common::WalkDirReply::default_instance());
  ASSERT_TRUE(stream) << stream.error().ToString();
  sdk::MessageReaderWriter& rw = *stream;
  std::promise<void> first_read;
  std::thread writer([&] {
    EXPECT_TRUE(rw.Write(Walk("/1")).ok());
    // The first answer comes before the second request is written.
    first_read.get_future().wait();
    EXPECT_TRUE(rw.Write(Walk("/2")).ok());
    EXPECT_TRUE(rw.Write(Walk("/3")).ok());
    EXPECT_TRUE(rw.WritesDone().ok());
  });
  std::vector<std::string> seen;
  for (;;) {
    auto got = rw.Recv();
    ASSERT_TRUE(got) << got.error().ToString();
    if (*got == nullptr) break;
    seen.push_back(PathOf(**got));
    if (seen.size() == 1) first_read.set_value();
  }
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(standin_->calls().at(0).requests.size(), 3u);
}

TEST_F(ClientStreamTest, ARequestWithInvalidUtf8IsRefusedAndNotSent) {
  auto writer = sdk::CallClientStream(conn(), sdk::Context(), kCreateDir, pb::Empty::default_instance());
  ASSERT_TRUE(writer) << writer.error().ToString();
  ASSERT_TRUE(writer->Write(Dir("/ok")).ok());
  sdk::Status bad = writer->Write(Dir("caf\xe9"));
  EXPECT_EQ(bad.code(), StatusCode::INTERNAL) << bad.ToString();
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(standin_->calls().at(0).requests.size(), 1u);
}

// How each kind ends: with the server's status, its deadline, a cancelled
// context, or Close, each while a read waits on another thread.
enum class Kind { kClient, kBidi };
enum class End { kStatus, kDeadline, kCancel, kClose };
struct EndCase {
  Kind kind;
  End end;
  sdk::Status expected;
};

class ClientStreamEndTest : public ClientStreamTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  // Scripts the stand-in for the case on path; the context the call runs in.
  sdk::Context Arrange(const std::string& path) {
    const EndCase& c = GetParam();
    if (c.end == End::kStatus) {
      standin_->SetAnswer(path, {.code = grpc::StatusCode::ABORTED, .message = "dir exists",
                                 .replies = {}});
    } else {
      standin_->SetAnswer(path, {.never = true});
    }
    return c.end == End::kDeadline ? sdk::Context().WithTimeout(1s) : sdk::Context().WithCancel();
  }
  // The status the call ended with is the case's (its message where one is given).
  void ExpectEnd(const sdk::Status& got) {
    const EndCase& c = GetParam();
    EXPECT_EQ(got.code(), c.expected.code()) << got.ToString();
    if (!c.expected.message().empty()) {
      EXPECT_EQ(got.message(), c.expected.message());
    }
  }
};

const sdk::Status kAborted(StatusCode::ABORTED, "dir exists");
INSTANTIATE_TEST_SUITE_P(
    Ends, ClientStreamEndTest,
    ::testing::Values(EndCase{Kind::kClient, End::kStatus, kAborted},
                      EndCase{Kind::kBidi, End::kStatus, kAborted},
                      EndCase{Kind::kClient, End::kDeadline, {StatusCode::DEADLINE_EXCEEDED, ""}},
                      EndCase{Kind::kBidi, End::kDeadline, {StatusCode::DEADLINE_EXCEEDED, ""}},
                      EndCase{Kind::kClient, End::kCancel, {StatusCode::CANCELLED, "context canceled"}},
                      EndCase{Kind::kBidi, End::kCancel, {StatusCode::CANCELLED, "context canceled"}},
                      EndCase{Kind::kClient, End::kClose, {StatusCode::UNAVAILABLE, "connection closed"}},
                      EndCase{Kind::kBidi, End::kClose, {StatusCode::UNAVAILABLE, "connection closed"}}));

TEST_P(ClientStreamEndTest, EndsWithWhatEndedIt) {
  const EndCase& c = GetParam();
  const std::string& path = c.kind == Kind::kClient ? kCreateDir : kWalkDuplex;
  sdk::Context ctx = Arrange(path);
  const pb::Message& prototype = c.kind == Kind::kClient
                                     ? static_cast<const pb::Message&>(pb::Empty::default_instance())
                                     : common::WalkDirReply::default_instance();
  std::optional<sdk::MessageWriter> writer;
  std::optional<sdk::MessageReaderWriter> rw;
  if (c.kind == Kind::kClient) {
    auto opened = sdk::CallClientStream(conn(), ctx, path, prototype);
    ASSERT_TRUE(opened) << opened.error().ToString();
    writer.emplace(std::move(*opened));
    // On a slow machine the deadline may come first.
    sdk::Status first = writer->Write(Dir("/a"));
    ASSERT_TRUE(first.ok() || c.end == End::kDeadline) << first.ToString();
  } else {
    auto opened = sdk::CallBidiStream(conn(), ctx, path, prototype);
    ASSERT_TRUE(opened) << opened.error().ToString();
    rw.emplace(std::move(*opened));
    // On a slow machine the deadline may come first.
    sdk::Status first = rw->Write(Walk("/a"));
    ASSERT_TRUE(first.ok() || c.end == End::kDeadline) << first.ToString();
    // The server answers with its status once the client has closed its side.
    if (c.end == End::kStatus) {
      ASSERT_TRUE(rw->WritesDone().ok());
    }
  }
  // The outcome is awaited on another thread, while this one ends the call.
  auto outcome = std::async(std::launch::async, [&]() -> sdk::Status {
    if (writer) {
      auto answer = writer->Finish();
      return answer ? sdk::Status() : answer.error();
    }
    auto got = rw->Recv();
    return got ? sdk::Status(StatusCode::UNKNOWN, "a message or the end") : got.error();
  });
  if (c.end != End::kStatus && c.end != End::kDeadline) {
    ASSERT_TRUE(standin_->WaitForCalls(1, 10s));
    std::this_thread::sleep_for(50ms);
    if (c.end == End::kCancel) {
      ctx.Cancel();
    } else {
      ASSERT_TRUE(gateway_->Close().ok());
    }
  }
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  ExpectEnd(outcome.get());
  // Once ended, writing fails.
  sdk::Status late = writer ? writer->Write(Dir("/b")) : rw->Write(Walk("/b"));
  EXPECT_FALSE(late.ok());
}

// A server that reads nothing holds a writer back: after the transport's
// windows fill, Write waits instead of buffering without bound, until the
// call ends (here by Close, with a read also waiting).
TEST_F(ClientStreamTest, AWriterWaitsForAServerThatDoesNotRead) {
  standin_->SetAnswer(kWalkDuplex, {.stall = true});
  auto opened = sdk::CallBidiStream(conn(), sdk::Context(), kWalkDuplex,
                                    common::WalkDirReply::default_instance());
  ASSERT_TRUE(opened) << opened.error().ToString();
  sdk::MessageReaderWriter& rw = *opened;
  const common::WalkDirRequest big = Walk(std::string(64 * 1024, 'x'));
  std::atomic<int> written{0};
  std::promise<sdk::Status> write_end;
  std::thread writer([&] {
    for (;;) {
      sdk::Status s = rw.Write(big);
      if (!s.ok()) return write_end.set_value(s);
      ++written;
    }
  });
  auto read_end = std::async(std::launch::async, [&] { return rw.Recv(); });

  // The writer stalls: no progress over half a second, well before 64 MiB.
  int before = -1;
  for (int i = 0; i < 100 && written.load() != before; ++i) {
    before = written.load();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(written.load(), before) << "the writer never waited";
  EXPECT_LT(written.load(), 1024);
  std::cout << "messages of 64 KiB taken before the writer waited: " << written.load() << "\n";

  ASSERT_TRUE(gateway_->Close().ok());
  auto write_status = write_end.get_future();
  ASSERT_EQ(write_status.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(write_status.get().ok());
  writer.join();
  ASSERT_EQ(read_end.wait_for(20s), std::future_status::ready);
  auto got = read_end.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
}

// The non-blocking forms.

TEST_F(ClientStreamTest, AsyncClientStreamSendsEveryRequestThenGetsTheOneAnswer) {
  sdk::AsyncMessageWriter writer = OpenWriter();
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE(Write(writer, Dir(path)).ok());
  // A request with invalid UTF-8 is refused and not sent.
  EXPECT_EQ(Write(writer, Dir("caf\xe9")).code(), StatusCode::INTERNAL);
  // Finish need not wait for the WritesDone before it.
  Pending<void> closed;
  writer.WritesDone(closed.token());
  Pending<std::unique_ptr<pb::Message>> answer;
  writer.Finish(answer.token());
  ASSERT_TRUE(closed.ready());
  EXPECT_TRUE(closed.get());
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
TEST_F(ClientStreamTest, AsyncBidiStreamHasARecvAndAWritePendingAtOnce) {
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

// The generated client's typed forms of the same calls: requests and
// answers of the method's own types.
TEST_F(ClientStreamTest, AsyncTypedFormsOfTheGeneratedClient) {
  standin_->SetAnswer(kWalkDuplex, {.replies = {Reply("r1"), Reply("r2")}});
  std::promise<std::vector<std::string>> seen;
  sdk::Spawn([](common::FileHandlerClient client,
                std::promise<std::vector<std::string>>& seen) -> sdk::Task<void> {
    std::vector<std::string> got;
    auto writer = co_await client.AsynccreateDir(sdk::Context(), sdk::Await);
    if (!writer) {
      got.push_back("open: " + writer.error().ToString());
    } else {
      for (const char* path : {"/a", "/b"}) {
        auto write = co_await writer->Write(Dir(path), sdk::Await);
        if (!write) got.push_back("write: " + write.error().ToString());
      }
      sdk::StatusOr<pb::Empty> answer = co_await writer->Finish(sdk::Await);
      got.push_back(answer ? "answered" : "finish: " + answer.error().ToString());
    }
    auto rw = co_await client.AsyncwalkDirDuplex(sdk::Context(), sdk::Await);
    if (!rw) {
      got.push_back("open: " + rw.error().ToString());
    } else {
      for (const char* path : {"/1", "/2"}) {
        auto write = co_await rw->Write(Walk(path), sdk::Await);
        if (!write) got.push_back("write: " + write.error().ToString());
        sdk::StatusOr<std::optional<common::WalkDirReply>> msg = co_await rw->Recv(sdk::Await);
        got.push_back(!msg ? "recv: " + msg.error().ToString() : *msg ? (*msg)->path() : "end");
      }
      auto done = co_await rw->WritesDone(sdk::Await);
      if (!done) got.push_back("writes done: " + done.error().ToString());
      auto end = co_await rw->Recv(sdk::Await);
      got.push_back(end && !*end ? "end" : "no end");
    }
    seen.set_value(got);
  }(common::NewFileHandlerClient(conn()), seen));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"answered", "r1", "r2", "end"}));
  auto calls = standin_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, kCreateDir);
  EXPECT_EQ(calls[0].requests, (std::vector<std::string>{Dir("/a").SerializeAsString(),
                                                         Dir("/b").SerializeAsString()}));
}

TEST_F(ClientStreamTest, AsyncOneOperationOfEachSideAtATime) {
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

TEST_P(ClientStreamEndTest, AsyncEndsWithWhatEndedIt) {
  const EndCase& c = GetParam();
  const std::string& path = c.kind == Kind::kClient ? kCreateDir : kWalkDuplex;
  sdk::Context ctx = Arrange(path);
  std::optional<sdk::AsyncMessageWriter> writer;
  std::optional<sdk::AsyncMessageReaderWriter> rw;
  Pending<std::unique_ptr<pb::Message>> outcome;
  if (c.kind == Kind::kClient) {
    writer.emplace(OpenWriter(ctx));
    // On a slow machine the deadline may come first.
    sdk::Status first = Write(*writer, Dir("/a"));
    ASSERT_TRUE(first.ok() || c.end == End::kDeadline) << first.ToString();
    writer->Finish(outcome.token());
  } else {
    rw.emplace(OpenBidi(ctx));
    // On a slow machine the deadline may come first.
    sdk::Status first = Write(*rw, Walk("/a"));
    ASSERT_TRUE(first.ok() || c.end == End::kDeadline) << first.ToString();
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
  ExpectEnd(got.error());
  // Once ended, writing fails.
  sdk::Status late = writer ? Write(*writer, Dir("/b")) : Write(*rw, Walk("/b"));
  EXPECT_FALSE(late.ok());
}

// A server that reads nothing holds a writer back: each write starts from the
// completion of the one before, and after the transport's windows fill, the
// next completes only when the call ends (here by Close, with a read also
// pending): both complete with Unavailable before Close returns.
TEST_F(ClientStreamTest, AsyncAWriterWaitsForAServerThatDoesNotRead) {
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
