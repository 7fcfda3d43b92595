// FakeGateway: several services at once, mocks beside hand-written servers,
// errors and streams through the real wire, what it records, stopping with
// calls still open, and leaving the process-wide settings alone.
#include "sdk/testing/fake_gateway.h"

#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mocks/common/box.mock.h"
#include "mocks/common/message.mock.h"
#include "sdk/task.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using sdk::StatusCode;
using sdk::testing::FakeGateway;
namespace common = velkora::apis::common;

// Caps a call at ten seconds, so a call that gets no answer fails its test instead of hanging it.
// Tests that must rule out a deadline as the cause of a failure pass a plain sdk::Context()
// instead.
sdk::Context Timeout() { return sdk::Context().WithTimeout(10s); }

// A hand-written server: only ListMessages is implemented.
class TwoMessages final : public common::MessageServiceServer {
 public:
  sdk::StatusOr<common::ListMessagesResponse> ListMessages(const sdk::Context&,
                                                           const google::protobuf::Empty&) override {
    common::ListMessagesResponse response;
    response.add_msgs()->set_title("first");
    response.add_msgs()->set_title("second");
    return response;
  }
};

// The title is derived from the id, so either one identifies a message: Message(2) has id 2 and
// title "message 2". The blocking stream test compares ids, the coroutine test titles.
common::Msg Message(std::int64_t id) {
  common::Msg m;
  m.set_id(id);
  m.set_title("message " + std::to_string(id));
  return m;
}

// Takes any number of services, including none, and moves them into Start. ASSERT macros cannot be
// used in a function that returns a value, so a failed start is recorded with EXPECT and reported
// as null; callers must check for null before they use the result.
std::unique_ptr<FakeGateway> StartOrFail(auto... services) {
  auto fake = FakeGateway::Start(std::move(services)...);
  EXPECT_TRUE(fake.has_value()) << fake.error().ToString();
  return fake ? std::move(*fake) : nullptr;
}

TEST(FakeGatewayTest, ServesTwoServicesAndAnswersUnimplementedForTheRest) {
  ::testing::StrictMock<common::MockBoxServiceServer> box;
  // Both servers are declared before the fake and handed over by address. Locals are destroyed in
  // reverse order, so the fake goes first and no handler can run on a dead server.
  TwoMessages messages;
  auto fake = StartOrFail(common::NewBoxServiceServerService(&box),
                          common::NewMessageServiceServerService(&messages));
  ASSERT_NE(fake, nullptr);
  auto gateway = fake->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();

  common::BoxInfo info;
  info.set_display_name("Desk box");
  EXPECT_CALL(box, QueryInfo(_, _)).WillOnce(Return(info));
  EXPECT_CALL(box, Shutdown(_, _))
      .WillOnce(Return(sdk::Error(StatusCode::PERMISSION_DENIED, "only the owner may shut down")));

  // Only this call carries the extra metadata. The checks at the end look for it in the first
  // record and for its absence in the second, which shows that metadata is kept per call.
  auto got_info = gateway->Box.QueryInfo(Timeout(), {}, {sdk::WithMetadata("x-test-case", "two")});
  ASSERT_TRUE(got_info.has_value()) << got_info.error().ToString();
  EXPECT_EQ(got_info->display_name(), "Desk box");

  common::ShutdownRequest shutdown;
  shutdown.set_action(common::ShutdownRequest::Reboot);
  auto denied = gateway->Box.Shutdown(Timeout(), shutdown);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), sdk::Status(StatusCode::PERMISSION_DENIED, "only the owner may shut down"));

  auto listed = gateway->Message.ListMessages(Timeout(), {});
  ASSERT_TRUE(listed.has_value()) << listed.error().ToString();
  ASSERT_EQ(listed->msgs_size(), 2);
  EXPECT_EQ(listed->msgs(1).title(), "second");

  // Not overridden by the server, and a service not handed to the fake.
  auto not_overridden = gateway->Message.QueryMessage(Timeout(), {});
  ASSERT_FALSE(not_overridden.has_value());
  EXPECT_EQ(not_overridden.error().code(), StatusCode::UNIMPLEMENTED);
  auto not_served = gateway->Users.ListUIDs(Timeout(), {});
  ASSERT_FALSE(not_served.has_value());
  EXPECT_EQ(not_served.error().code(), StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(not_served.error().message(), ::testing::HasSubstr("/velkora.apis.common.UserManager/ListUIDs"));

  // Every call is recorded in order, served or not, with its request bytes
  // and metadata.
  auto calls = fake->calls();
  // The five calls are QueryInfo, Shutdown, ListMessages, QueryMessage and ListUIDs. This has to
  // be an ASSERT, because the loop below indexes paths by the number of recorded calls and a sixth
  // record would read past the array.
  ASSERT_EQ(calls.size(), 5u);
  const char* paths[] = {"/velkora.apis.common.BoxService/QueryInfo",
                         "/velkora.apis.common.BoxService/Shutdown",
                         "/velkora.apis.common.MessageService/ListMessages",
                         "/velkora.apis.common.MessageService/QueryMessage",
                         "/velkora.apis.common.UserManager/ListUIDs"};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].method, paths[i]);
  EXPECT_EQ(calls[1].request, shutdown.SerializeAsString());
  // The comparison above would also hold for two empty strings. This makes sure that the request
  // had bytes to record.
  EXPECT_FALSE(calls[1].request.empty());
  auto tagged = calls[0].metadata.find("x-test-case");
  ASSERT_NE(tagged, calls[0].metadata.end());
  EXPECT_EQ(tagged->second, "two");
  EXPECT_EQ(calls[1].metadata.count("x-test-case"), 0u);
}

TEST(FakeGatewayTest, MockStreamsMessagesThenAnError) {
  common::MockMessageServiceServer mock;
  EXPECT_CALL(mock, LatestMessage(_, _))
      .WillOnce([](const google::protobuf::Empty&, common::MessageService_LatestMessageServer& stream) {
        for (int id : {1, 2}) {
          // A failed Send ends the handler with that status, so a broken stream is not reported as
          // the DATA_LOSS the test expects.
          if (sdk::Status s = stream.Send(Message(id)); !s.ok()) return s;
        }
        return sdk::Status(StatusCode::DATA_LOSS, "message store unreadable");
      });
  auto fake = StartOrFail(common::NewMessageServiceServerService(&mock));
  ASSERT_NE(fake, nullptr);
  auto gateway = fake->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();

  auto reader = gateway->Message.LatestMessage(Timeout(), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  for (int id : {1, 2}) {
    auto got = reader->Recv();
    ASSERT_TRUE(got.has_value()) << got.error().ToString();
    // Recv answers in two layers: the outer one holds a message or an error, and the inner one is
    // empty when the stream ended without error. Both must be checked before the message is read.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->id(), id);
  }
  // Both messages are consumed, so this third Recv gets the handler's final status. It must arrive
  // as an error, not as the empty inner value of a clean end.
  auto end = reader->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), sdk::Status(StatusCode::DATA_LOSS, "message store unreadable"));
}

// The mocks serve the non-blocking forms as they serve the blocking ones: a
// coroutine awaits a unary answer, then reads a stream to its end.
TEST(FakeGatewayTest, MocksServeAsynchronousCallsAndStreams) {
  common::MockBoxServiceServer box;
  common::MockMessageServiceServer messages;
  common::BoxInfo info;
  info.set_display_name("Desk box");
  EXPECT_CALL(box, QueryInfo(_, _)).WillOnce(Return(info));
  EXPECT_CALL(messages, LatestMessage(_, _))
      .WillOnce([](const google::protobuf::Empty&, common::MessageService_LatestMessageServer& stream) {
        for (int id : {1, 2}) {
          if (sdk::Status s = stream.Send(Message(id)); !s.ok()) return s;
        }
        return sdk::Status(StatusCode::DATA_LOSS, "message store unreadable");
      });
  auto fake = StartOrFail(common::NewBoxServiceServerService(&box),
                          common::NewMessageServiceServerService(&messages));
  ASSERT_NE(fake, nullptr);
  auto gateway = fake->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();

  std::promise<std::vector<std::string>> seen;
  // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object, a temporary that
  // is gone after this statement even if the coroutine is still suspended. The parameters are
  // references, so gateway and seen must outlive the coroutine's use of them.
  sdk::Spawn([](sdk::APIGateway& gateway, std::promise<std::vector<std::string>>& seen) -> sdk::Task<void> {
    std::vector<std::string> steps;
    auto got = co_await gateway.Box.AsyncQueryInfo(Timeout(), {}, sdk::Await);
    steps.push_back(got ? got->display_name() : got.error().ToString());
    auto reader = co_await gateway.Message.AsyncLatestMessage(Timeout(), {}, sdk::Await);
    // If the stream could not be opened, the loop is skipped and steps stays shorter than
    // expected. Otherwise it runs until Recv gives an error, whose text is added, or a clean end,
    // which adds nothing. Here that makes two titles, then the error text.
    while (reader) {
      auto msg = co_await reader->Recv(sdk::Await);
      if (!msg) {
        steps.push_back(msg.error().ToString());
        break;
      }
      if (!*msg) break;
      steps.push_back((*msg)->title());
    }
    // Reached after failed calls too, so the test gets the steps to compare and need not wait out
    // its limit.
    seen.set_value(steps);
  }(*gateway, seen));
  auto steps = seen.get_future();
  // Waiting with a limit comes before get(), which would block for good if the coroutine never
  // finished. Twenty seconds leaves room for two calls in a row with ten seconds each.
  ASSERT_EQ(steps.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(steps.get(), (std::vector<std::string>{"Desk box", "message 1", "message 2",
                                                   "DataLoss: message store unreadable"}));
}

// Destroying the fake ends what is still open: the client sees its calls
// fail, and the handlers have returned by the time the destructor does.
TEST(FakeGatewayTest, DestroyedWithAStreamOpen) {
  common::MockMessageServiceServer mock;
  // Atomic because the handler sets it while the test runs on its own thread.
  std::atomic<bool> handler_returned{false};
  EXPECT_CALL(mock, LatestMessage(_, _))
      .WillOnce([&](const google::protobuf::Empty&, common::MessageService_LatestMessageServer& stream) {
        // Sends until the stream breaks; the client reads only the first.
        while (stream.Send(Message(1)).ok()) std::this_thread::sleep_for(1ms);
        handler_returned = true;
        return sdk::Status();
      });
  auto fake = StartOrFail(common::NewMessageServiceServerService(&mock));
  ASSERT_NE(fake, nullptr);
  auto gateway = fake->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  // No timeout here, so a passed deadline cannot be what ends the stream; destroying the fake has
  // to do it.
  auto reader = gateway->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  // A received message proves that the handler is running. Without this step the fake could be
  // destroyed before the handler started, and handler_returned would stay false.
  auto first = reader->Recv();
  ASSERT_TRUE(first.has_value() && first->has_value());

  fake.reset();
  EXPECT_TRUE(handler_returned);
  // What was already buffered may still be read; then the stream fails.
  for (;;) {
    auto got = reader->Recv();
    // How many messages were buffered is not known, so they are skipped. A clean end falls through
    // to the ASSERT and fails the test; only an error passes.
    if (got.has_value() && got->has_value()) continue;
    ASSERT_FALSE(got.has_value()) << "the stream ended cleanly";
    EXPECT_NE(got.error().code(), StatusCode::OK);
    break;
  }
}

TEST(FakeGatewayTest, DestroyedWithAUnaryCallInFlight) {
  common::MockBoxServiceServer mock;
  std::promise<void> started;
  EXPECT_CALL(mock, QueryInfo(_, _)).WillOnce([&](const sdk::Context&, const google::protobuf::Empty&) {
    started.set_value();
    // Keeps the handler busy after it has signalled, so that the fake is destroyed while the call
    // is still open.
    std::this_thread::sleep_for(200ms);
    return sdk::StatusOr<common::BoxInfo>(common::BoxInfo());
  });
  auto fake = StartOrFail(common::NewBoxServiceServerService(&mock));
  ASSERT_NE(fake, nullptr);
  auto gateway = fake->Connect();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  // The blocking call needs a thread of its own, since this one has to destroy the fake meanwhile.
  // std::launch::async rules out deferred execution, which would not start the call until get()
  // and would leave the wait below stuck.
  auto call = std::async(std::launch::async, [&] { return gateway->Box.QueryInfo(sdk::Context(), {}); });
  started.get_future().wait();
  fake.reset();
  auto result = call.get();
  // The handler does return a BoxInfo, yet the client must see a failure, because the fake was
  // being destroyed by then. Either code is accepted.
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().code(), ::testing::AnyOf(StatusCode::CANCELLED, StatusCode::UNAVAILABLE));
}

// The fake reads and changes none of the process-wide settings, and
// NewAPIGateway(ctx) still reads them.
TEST(FakeGatewayTest, LeavesTheProcessWideSettingsAlone) {
  // The order matters: the end of the test puts these back by index, 0 for the CA file, 1 for the
  // key, 2 for the certificate and 3 for the socket.
  const std::string saved[] = {sdk::CAPath, sdk::APPKeyPath, sdk::APPCertPath, sdk::RuntimeSocketPath};
  sdk::CAPath = "/nonexistent/box.crt";
  sdk::APPKeyPath = "/nonexistent/app.key";
  sdk::APPCertPath = "/nonexistent/app.crt";
  sdk::RuntimeSocketPath = "unix:///nonexistent/vlk-apis.socket";
  setenv(sdk::kGatewayAddressEnv, "127.0.0.1:1", 1);

  common::MockBoxServiceServer mock;
  EXPECT_CALL(mock, QueryInfo(_, _)).WillOnce(Return(common::BoxInfo()));
  // Started and connected only after the settings point at nothing usable, so a fake that relied
  // on them would fail here.
  auto fake = StartOrFail(common::NewBoxServiceServerService(&mock));
  if (fake) {
    auto gateway = fake->Connect();
    ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
    EXPECT_TRUE(gateway->Box.QueryInfo(Timeout(), {}).has_value());
  }
  EXPECT_EQ(sdk::CAPath, "/nonexistent/box.crt");
  EXPECT_EQ(sdk::APPKeyPath, "/nonexistent/app.key");
  EXPECT_EQ(sdk::APPCertPath, "/nonexistent/app.crt");
  EXPECT_EQ(sdk::RuntimeSocketPath, "unix:///nonexistent/vlk-apis.socket");
  EXPECT_STREQ(getenv(sdk::kGatewayAddressEnv), "127.0.0.1:1");
  // The counterpart to the fake's success: with the same settings, the form without an endpoint
  // must fail and name one of the paths set above.
  auto from_settings = sdk::NewAPIGateway(Timeout());
  ASSERT_FALSE(from_settings.has_value());
  EXPECT_THAT(from_settings.error().message(), ::testing::HasSubstr("/nonexistent/"));

  unsetenv(sdk::kGatewayAddressEnv);
  sdk::CAPath = saved[0];
  sdk::APPKeyPath = saved[1];
  sdk::APPCertPath = saved[2];
  sdk::RuntimeSocketPath = saved[3];
}

// NewAPIGateway(ctx, endpoint) fails the way NewAPIGateway(ctx) does, naming
// what it was given.
TEST(FakeGatewayTest, ExplicitEndpointFaultsNameTheFileOrTarget) {
  auto fake = StartOrFail();
  ASSERT_NE(fake, nullptr);
  struct Case {
    const char* name;
    std::function<void(sdk::GatewayEndpoint&)> change;
    StatusCode code;
    // A std::string, because the first case builds its text at run time from the fake's own CA
    // path.
    std::string named;
  };
  const Case cases[] = {
      {"missing CA file", [](auto& e) { e.CAPath += ".missing"; }, StatusCode::NOT_FOUND,
       fake->endpoint().CAPath + ".missing"},
      {"target with a host", [](auto& e) { e.Target = "unix://box/run/gw.sock"; },
       StatusCode::INVALID_ARGUMENT, "unix://box/run/gw.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's change does not carry over into the next or
    // into the final connection.
    sdk::GatewayEndpoint endpoint = fake->endpoint();
    c.change(endpoint);
    auto gateway = sdk::NewAPIGateway(Timeout(), endpoint);
    ASSERT_FALSE(gateway.has_value());
    EXPECT_EQ(gateway.error().code(), c.code);
    EXPECT_THAT(gateway.error().message(), ::testing::HasSubstr(c.named));
  }
  // The endpoint itself connects, with no service served.
  auto gateway = sdk::NewAPIGateway(Timeout(), fake->endpoint());
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  // Getting UNIMPLEMENTED, not a connection error, shows that the call reached the fake and was
  // answered there.
  EXPECT_EQ(gateway->Version.Get(Timeout(), {}).error().code(), StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace velkora::testing
