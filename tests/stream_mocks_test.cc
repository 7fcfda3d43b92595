// The generated mocks of services with client and bidirectional streams,
// served by a FakeGateway and called through the typed clients: the requests
// the mock reads, the answer or answers it gives, the status it ends with, as
// they cross the real wire.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mocks/common/file_handler.mock.h"
#include "mocks/sys/btled.mock.h"
#include "sdk/testing/fake_gateway.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::StrictMock;
using sdk::StatusCode;
using sdk::testing::FakeGateway;
namespace common = velkora::apis::common;
namespace sys = velkora::apis::sys;
namespace pb = google::protobuf;

// Bounds a call at ten seconds, so a stream that nobody answers ends with an error instead of
// hanging the whole test binary.
sdk::Context Timeout() { return sdk::Context().WithTimeout(10s); }

// An Empty answer carries nothing of its own: an unknown field marks the one
// the mock gave.
constexpr int kMarkField = 4242;
// Stores the value 7 under field number 4242, which Empty does not declare. Protobuf keeps unknown
// fields when it parses and serializes, so the mark survives the trip from the mock to the client.
pb::Empty MarkedEmpty() {
  pb::Empty message;
  message.GetReflection()->MutableUnknownFields(&message)->AddVarint(kMarkField, 7);
  return message;
}
// The count is tested first because field(0) may only be read when a field exists. A default Empty
// has a count of 0 and is therefore told apart from the mock's answer.
bool IsMarked(const pb::Empty& message) {
  const pb::UnknownFieldSet& fields = message.GetReflection()->GetUnknownFields(message);
  return fields.field_count() == 1 && fields.field(0).number() == kMarkField &&
         fields.field(0).varint() == 7;
}

common::CreateDirRequest Dir(const std::string& path) {
  common::CreateDirRequest request;
  request.set_path(path);
  return request;
}
// The duty cycle doubles as a sequence number: the echoing mocks below derive their event from it,
// which lets the client match each answer to its request.
sys::LedStream Led(int duty) {
  sys::LedStream request;
  request.set_dutycycle(duty);
  return request;
}

// A fake gateway serving a strict mock of each service, a record connected to
// it, and the typed clients over the record's connection.
class StreamMocksTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use fake_ and gateway_
  // without checking them.
  void SetUp() override {
    // The services are built over pointers to the fixture's own mocks, so a test can still set
    // expectations on files_ and leds_ after the server has started. It must do so before it opens
    // the call that meets them.
    auto fake = FakeGateway::Start(common::NewFileHandlerServerService(&files_),
                                   sys::NewButtonLedSessionServiceServerService(&leds_));
    ASSERT_TRUE(fake.has_value()) << fake.error().ToString();
    fake_ = std::move(*fake);
    auto gateway = fake_->Connect();
    ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
    gateway_.emplace(std::move(*gateway));
  }
  // Dereferences gateway_, so it may be used only once SetUp has succeeded. The returned client
  // works over the record's existing connection.
  common::FileHandlerClient Files() const { return common::NewFileHandlerClient(gateway_->connection()); }
  sys::ButtonLedSessionServiceClient Leds() const {
    return sys::NewButtonLedSessionServiceClient(gateway_->connection());
  }

  // A strict mock turns a call that no test expected into a failure. The mocks are declared before
  // fake_ and gateway_ because members are destroyed in reverse order: the record goes first, then
  // the fake server, and last the mocks its services point to.
  StrictMock<common::MockFileHandlerServer> files_;
  StrictMock<sys::MockButtonLedSessionServiceServer> leds_;
  std::unique_ptr<FakeGateway> fake_;
  std::optional<sdk::APIGateway> gateway_;
};

// How the mock of createDir ends: after reading `reads` requests (all of them
// when -1), with the marked answer or with `status`.
struct ClientStreamCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters and
  // digits.
  std::string name;
  int reads;
  sdk::Status status;
};

class ClientStreamTest : public StreamMocksTest,
                         public ::testing::WithParamInterface<ClientStreamCase> {};

TEST_P(ClientStreamTest, MockReadsTheRequestsAndTheWriterFinishesWithItsOutcome) {
  const ClientStreamCase& c = GetParam();
  std::vector<std::string> seen;  // written by the server's thread, read after the call ended
  EXPECT_CALL(files_, createDir(_))
      .WillOnce([&](common::FileHandler_createDirServer& stream) -> sdk::StatusOr<pb::Empty> {
        // With reads at -1 only the end of the requests or an error leaves this loop. With reads
        // at 1 it takes "/a", sees a size of 1 and stops, so the mock answers while the client may
        // still be writing "/a/b".
        while (c.reads < 0 || static_cast<int>(seen.size()) < c.reads) {
          auto request = stream.Recv();
          // Recv has three outcomes: an error when the stream broke, an empty optional when the
          // client finished writing, and otherwise a request. The error has to be tested before
          // the optional is looked into.
          if (!request) return request.error();
          if (!*request) break;
          seen.push_back((*request)->path());
        }
        if (!c.status.ok()) return c.status;
        return MarkedEmpty();
      });

  auto writer = Files().createDir(Timeout());
  ASSERT_TRUE(writer.has_value()) << writer.error().ToString();
  const std::vector<std::string> paths = {"/a", "/a/b", "/a/b/c"};
  for (const std::string& path : paths) {
    // A server that has answered takes no more: a later Write may fail, and
    // Finish then tells why.
    if (!writer->Write(Dir(path)).ok()) break;
  }
  auto answer = writer->Finish();

  if (c.status.ok()) {
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    EXPECT_TRUE(IsMarked(*answer)) << "the answer is not the one the mock gave";
  } else {
    ASSERT_FALSE(answer.has_value());
    // Code and text are both compared, since the mock's whole status has to cross the wire.
    EXPECT_EQ(answer.error().code(), c.status.code());
    EXPECT_EQ(answer.error().message(), c.status.message());
  }
  // The number of recorded requests is certain only when the mock read to the end. An early
  // refusal can overtake the later writes, so that case checks just what the mock itself read.
  if (c.reads < 0) {
    EXPECT_EQ(seen, paths);
    // The fake gateway recorded every request as it travelled.
    auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "/velkora.apis.common.FileHandler/createDir");
    ASSERT_EQ(calls[0].requests.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The recorded requests are raw bytes, so each is compared with a fresh serialization of the
      // same path.
      EXPECT_EQ(calls[0].requests[i], Dir(paths[i]).SerializeAsString()) << "request " << i;
    }
    EXPECT_EQ(calls[0].request, calls[0].requests[0]);
  } else {
    // Fits a reads of 1, the one early case in the table. A case with reads of 2 would have to
    // expect "/a" and "/a/b".
    EXPECT_THAT(seen, ElementsAre("/a"));
  }
}

// An empty status initializer is OK, which selects the marked answer. Both refusals carry a text,
// so a status that lost its message would show.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ClientStreamTest,
    ::testing::Values(
        ClientStreamCase{"Answers", -1, {}},
        ClientStreamCase{"RefusesAfterReadingAll", -1, {StatusCode::PERMISSION_DENIED, "no room"}},
        ClientStreamCase{"RefusesAfterTheFirst", 1, {StatusCode::ALREADY_EXISTS, "/a exists"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamMocksTest, AnEmptyClientStreamGetsItsAnswer) {
  EXPECT_CALL(files_, createDir(_))
      .WillOnce([](common::FileHandler_createDirServer& stream) -> sdk::StatusOr<pb::Empty> {
        auto request = stream.Recv();
        if (!request) return request.error();
        // Any request at all turns into an error, which the client's assertion on the answer then
        // prints.
        if (*request) return sdk::Error(StatusCode::INVALID_ARGUMENT, "expected no request");
        return MarkedEmpty();
      });
  auto writer = Files().createDir(Timeout());
  ASSERT_TRUE(writer.has_value()) << writer.error().ToString();
  auto answer = writer->Finish();  // closes the sending side itself
  ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
  EXPECT_TRUE(IsMarked(*answer));
}

// A client that gives up mid-stream is not a finished stream: the mock's Recv
// fails instead of reporting the end of the requests.
TEST_F(StreamMocksTest, ClientStreamCancelledMidwayIsNoEndOfRequests) {
  using Next = sdk::StatusOr<std::optional<common::CreateDirRequest>>;
  // Holds the client back until the mock has read "/a". Cancelling earlier could break the first
  // Recv, and the one after it would never be tried.
  std::promise<void> got_first;
  std::promise<Next> after_first;  // what the Recv after the first request gave
  EXPECT_CALL(files_, createDir(_))
      .WillOnce([&](common::FileHandler_createDirServer& stream) -> sdk::StatusOr<pb::Empty> {
        Next next = stream.Recv();
        got_first.set_value();
        // Reads again only after a real request. If the first Recv failed or met the end, that
        // outcome is handed on as it is, so both promises are fulfilled on each path and the
        // waiting client is released.
        if (next && *next) next = stream.Recv();
        after_first.set_value(next);
        if (!next) return next.error();
        return pb::Empty();
      });
  sdk::Context ctx = Timeout().WithCancel();
  auto writer = Files().createDir(ctx);
  ASSERT_TRUE(writer.has_value()) << writer.error().ToString();
  ASSERT_TRUE(writer->Write(Dir("/a")).ok());
  ASSERT_EQ(got_first.get_future().wait_for(10s), std::future_status::ready);
  ctx.Cancel();
  auto answer = writer->Finish();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), StatusCode::CANCELLED);

  // The client's Finish can return before the server notices the cancellation, so the mock's own
  // view is awaited separately.
  auto seen = after_first.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << "the mock's Recv never returned";
  Next next = seen.get();
  ASSERT_FALSE(next.has_value()) << "a cancelled stream read as the end of the requests";
  EXPECT_EQ(next.error().code(), StatusCode::CANCELLED);
}

// The mock answers each LED pattern as it arrives, in lockstep with the client.
TEST_F(StreamMocksTest, BidiStreamAnswersEachRequestAsItArrives) {
  std::vector<int> seen;
  // Each return here is an sdk::Status, so the return type can be deduced. The createDir mocks
  // have to spell theirs out because they return both errors and messages.
  EXPECT_CALL(leds_, Connect(_)).WillOnce([&](sys::ButtonLedSessionService_ConnectServer& stream) {
    for (;;) {
      auto request = stream.Recv();
      if (!request) return request.error();
      if (!*request) return sdk::Status();
      seen.push_back((*request)->dutycycle());
      sys::ButtonStream answer;
      answer.set_event(static_cast<sys::ButtonStream::ButtonEvent>((*request)->dutycycle()));
      if (sdk::Status s = stream.Send(answer); !s.ok()) return s;
    }
  });

  auto stream = Leds().Connect(Timeout());
  ASSERT_TRUE(stream.has_value()) << stream.error().ToString();
  for (int duty = 1; duty <= 3; ++duty) {
    // Each turn waits for its answer before the next write. A mock that held its answers back
    // until the requests ended would leave the first Recv waiting until the deadline.
    ASSERT_TRUE(stream->Write(Led(duty)).ok());
    auto answer = stream->Recv();
    ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
    ASSERT_TRUE(answer->has_value()) << "the stream ended early";
    EXPECT_EQ((*answer)->event(), duty);
  }
  // Makes the mock's next Recv return an empty optional. The mock then returns OK, and the client
  // reads that as an end without an error.
  ASSERT_TRUE(stream->WritesDone().ok());
  auto end = stream->Recv();
  ASSERT_TRUE(end.has_value()) << end.error().ToString();
  EXPECT_FALSE(end->has_value());
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/velkora.apis.sys.ButtonLedSessionService/Connect");
  EXPECT_EQ(calls[0].requests.size(), 3u);
}

TEST_F(StreamMocksTest, BidiStreamEndsWithTheMocksStatus) {
  EXPECT_CALL(leds_, Connect(_)).WillOnce([](sys::ButtonLedSessionService_ConnectServer& stream) {
    auto request = stream.Recv();
    if (!request) return request.error();
    sys::ButtonStream answer;
    answer.set_event(sys::ButtonStream::BUTTON_UP);
    if (sdk::Status s = stream.Send(answer); !s.ok()) return s;
    // Returns without waiting for the client to close its side. The client still receives the
    // message sent before, and only the Recv after it gives this status.
    return sdk::Status(StatusCode::FAILED_PRECONDITION, "the session is taken");
  });

  auto stream = Leds().Connect(Timeout());
  ASSERT_TRUE(stream.has_value()) << stream.error().ToString();
  ASSERT_TRUE(stream->Write(Led(50)).ok());
  auto first = stream->Recv();
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->event(), sys::ButtonStream::BUTTON_UP);
  auto end = stream->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(end.error().message(), "the session is taken");
}

// One thread writes while another reads the same stream, the server answering
// as requests come.
TEST_F(StreamMocksTest, BidiStreamWritesAndReadsOnTwoThreads) {
  constexpr int kCount = 50;
  EXPECT_CALL(leds_, Connect(_)).WillOnce([](sys::ButtonLedSessionService_ConnectServer& stream) {
    for (;;) {
      auto request = stream.Recv();
      if (!request) return request.error();
      if (!*request) return sdk::Status();
      sys::ButtonStream answer;
      // Keeps the event between 0 and 5: request 7 is answered with 1. The reading side computes
      // the same remainder from its own count.
      answer.set_event(static_cast<sys::ButtonStream::ButtonEvent>((*request)->dutycycle() % 6));
      if (sdk::Status s = stream.Send(answer); !s.ok()) return s;
    }
  });
  auto stream = Leds().Connect(Timeout());
  ASSERT_TRUE(stream.has_value()) << stream.error().ToString();
  // The writer thread borrows the stream through this reference, so it must be joined before the
  // stream goes out of scope. No fatal assertion may stand between the thread's start and its
  // join, since leaving with a joinable thread terminates the program.
  sys::ButtonLedSessionService_ConnectClient& rw = *stream;

  std::thread writer([&rw] {
    for (int i = 0; i < kCount; ++i) {
      // On a failed write the thread still goes on to WritesDone. That call lets the mock see the
      // end of the requests, and without it the mock and the reader would wait for each other
      // until the deadline.
      if (!rw.Write(Led(i)).ok()) break;
    }
    (void)rw.WritesDone();
  });
  int answers = 0;
  bool in_order = true;
  for (;;) {
    auto answer = rw.Recv();
    if (!answer || !answer->has_value()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // good end.
      EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
      break;
    }
    // Compared before the count goes up: the first answer must be 0, and the eighth, with answers
    // at 7, must be 1. One flag gathers the result instead of a failure per message.
    in_order = in_order && (*answer)->event() == answers % 6;
    ++answers;
  }
  writer.join();
  EXPECT_EQ(answers, kCount);
  EXPECT_TRUE(in_order);
}

// A server that implements neither stream: both kinds end with Unimplemented.
TEST(StreamServerDefaultsTest, UnimplementedStreamsSayWhich) {
  common::FileHandlerServer files;
  sys::ButtonLedSessionServiceServer leds;
  auto fake = FakeGateway::Start(common::NewFileHandlerServerService(&files),
                                 sys::NewButtonLedSessionServiceServerService(&leds));
  ASSERT_TRUE(fake.has_value()) << fake.error().ToString();
  auto gateway = (*fake)->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();

  // The client is a temporary that is gone after this statement, while the writer stays usable.
  auto writer = common::NewFileHandlerClient(gateway->connection()).createDir(Timeout());
  ASSERT_TRUE(writer.has_value()) << writer.error().ToString();
  (void)writer->Write(Dir("/a"));
  // Opening succeeds although the server lacks the method; the refusal arrives with Finish here
  // and with Recv below. The result of the write before it is dropped because the server may
  // already have ended the call.
  auto answer = writer->Finish();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(answer.error().message(), "method createDir not implemented");

  auto stream = sys::NewButtonLedSessionServiceClient(gateway->connection()).Connect(Timeout());
  ASSERT_TRUE(stream.has_value()) << stream.error().ToString();
  (void)stream->Write(Led(1));
  auto end = stream->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(end.error().message(), "method Connect not implemented");
}

// A mock whose operations nobody set up: every kind answers Unimplemented,
// naming the method, where a forgotten expectation once answered OK.
TEST(StreamServerDefaultsTest, MockOperationsNobodySetUpAnswerUnimplementedNamingTheMethod) {
  ::testing::NiceMock<common::MockFileHandlerServer> files;
  auto fake = FakeGateway::Start(common::NewFileHandlerServerService(&files));
  ASSERT_TRUE(fake.has_value()) << fake.error().ToString();
  auto gateway = (*fake)->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  // Captured by reference in the table below, so it has to outlive the loop that runs the calls.
  const common::FileHandlerClient client = common::NewFileHandlerClient(gateway->connection());

  // How each kind ends: the status of the call, the first Recv, or Finish.
  const std::vector<std::pair<std::string, std::function<sdk::Status()>>> calls = {
      {"stat", [&] { return client.stat(Timeout(), {}).status(); }},
      {"walkDir",
       [&] {
         auto reader = client.walkDir(Timeout(), {});
         // The server may end the call while it is still being opened. Either route must give the
         // same status, so the opening error is returned as the result.
         if (!reader) return reader.status();
         return reader->Recv().status();
       }},
      {"createDir",
       [&] {
         auto writer = client.createDir(Timeout());
         if (!writer) return writer.status();
         return writer->Finish().status();
       }},
      {"walkDirDuplex",
       [&] {
         auto stream = client.walkDirDuplex(Timeout());
         if (!stream) return stream.status();
         (void)stream->CloseSend();
         // A stream that ended normally would give OK here and fail the comparison below.
         return stream->Recv().status();
       }},
  };
  for (const auto& [method, call] : calls) {
    // Compares code and text together. For "stat" the text must be "FileHandler.stat is not set up
    // in this mock".
    EXPECT_EQ(call(), sdk::Status(StatusCode::UNIMPLEMENTED,
                                  "FileHandler." + method + " is not set up in this mock"))
        << method;
  }
}

}  // namespace
}  // namespace velkora::testing
