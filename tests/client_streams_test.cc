// Client-streaming and bidirectional calls by method path (sdk/generic.h):
// requests written one at a time, answers at the end or as they come, and
// the rules every call keeps (status, deadline, cancellation, Close, UTF-8),
// with reading and writing on two threads, and a writer held back by a server
// that does not read.
#include <atomic>
#include <future>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "common/file_handler.pb.h"
#include "sdk/generic.h"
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

class ClientStreamTest : public ConnectedTest {
 protected:
  const sdk::Conn& conn() { return gateway_->connection(); }
};

TEST_F(ClientStreamTest, ClientStreamSendsEveryRequestThenGetsTheOneAnswer) {
  auto writer = sdk::CallClientStream(conn(), sdk::Context(), kCreateDir, pb::Empty::default_instance());
  ASSERT_TRUE(writer) << writer.error().ToString();
  for (const char* path : {"/a", "/b", "/c"}) ASSERT_TRUE((*writer)->Write(Dir(path)).ok());
  auto answer = (*writer)->Finish();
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
  sdk::MessageReaderWriter& rw = **stream;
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
  ASSERT_TRUE((*writer)->Write(Dir("/ok")).ok());
  sdk::Status bad = (*writer)->Write(Dir("caf\xe9"));
  EXPECT_EQ(bad.code(), StatusCode::INTERNAL) << bad.ToString();
  ASSERT_TRUE((*writer)->Finish());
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

class ClientStreamEndTest : public ClientStreamTest, public ::testing::WithParamInterface<EndCase> {};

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
  if (c.end == End::kStatus) {
    standin_->SetAnswer(path, {.code = grpc::StatusCode::ABORTED, .message = "dir exists",
                               .replies = {}});
  } else {
    standin_->SetAnswer(path, {.never = true});
  }
  sdk::Context ctx = c.end == End::kDeadline ? sdk::Context().WithTimeout(300ms)
                                             : sdk::Context().WithCancel();
  const pb::Message& prototype = c.kind == Kind::kClient
                                     ? static_cast<const pb::Message&>(pb::Empty::default_instance())
                                     : common::WalkDirReply::default_instance();
  std::unique_ptr<sdk::MessageWriter> writer;
  std::unique_ptr<sdk::MessageReaderWriter> rw;
  if (c.kind == Kind::kClient) {
    auto opened = sdk::CallClientStream(conn(), ctx, path, prototype);
    ASSERT_TRUE(opened) << opened.error().ToString();
    writer = std::move(*opened);
    ASSERT_TRUE(writer->Write(Dir("/a")).ok());
  } else {
    auto opened = sdk::CallBidiStream(conn(), ctx, path, prototype);
    ASSERT_TRUE(opened) << opened.error().ToString();
    rw = std::move(*opened);
    ASSERT_TRUE(rw->Write(Walk("/a")).ok());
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
  sdk::Status got = outcome.get();
  EXPECT_EQ(got.code(), c.expected.code()) << got.ToString();
  if (!c.expected.message().empty()) {
    EXPECT_EQ(got.message(), c.expected.message());
  }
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
  sdk::MessageReaderWriter& rw = **opened;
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

}  // namespace
}  // namespace velkora::testing
