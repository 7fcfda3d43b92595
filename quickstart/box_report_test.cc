// A unit test of the quickstart's application logic without a box: the
// services it calls are GoogleMock mocks served by a FakeGateway, reached
// through a real gateway record; and, with no server at all, a record whose
// clients call GoogleMock stubs.
#include "box_report.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mocks/common/box.client_mock.h"
#include "mocks/common/box.mock.h"
#include "mocks/common/message.client_mock.h"
#include "mocks/common/message.mock.h"
#include "sdk/testing/fake_gateway.h"
#include "sdk/testing/streams.h"
#include "sdk/testing/stub_gateway.h"

namespace {

namespace sdk = velkora::sdk;
namespace common = velkora::apis::common;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Each test gets its own instance, so expectations and messages never carry over. SetUp runs
// before the test body, which then sets its expectations on the mocks already being served.
class BoxReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = sdk::testing::FakeGateway::Start(common::NewBoxServiceServerService(&box_),
                                                 common::NewMessageServiceServerService(&messages_));
    // A fatal assertion here ends SetUp, and GoogleTest then skips the test body, so the tests can
    // dereference gateway_ unchecked.
    ASSERT_TRUE(fake) << fake.error().ToString();
    fake_ = std::move(*fake);
    auto gateway = fake_->Connect();
    ASSERT_TRUE(gateway) << gateway.error().ToString();
    gateway_.emplace(std::move(*gateway));
  }

  // The mocks outlive the fake gateway that serves them.
  NiceMock<common::MockBoxServiceServer> box_;
  // NiceMock lets a test leave a call without an expectation: the call gets GoogleMock's default
  // answer and no warning.
  NiceMock<common::MockMessageServiceServer> messages_;
  std::unique_ptr<sdk::testing::FakeGateway> fake_;
  // Empty until SetUp has connected. Declared last, it is destroyed first, while the fake gateway
  // still exists.
  std::optional<sdk::APIGateway> gateway_;
};

common::Msg Message(std::int64_t id, const std::string& title) {
  common::Msg msg;
  msg.set_id(id);
  msg.set_title(title);
  return msg;
}

TEST_F(BoxReportTest, ReportsTheInfoAndTheMessagesBeforeTheStreamFailed) {
  common::BoxInfo info;
  info.set_display_name("Desk box");
  EXPECT_CALL(box_, QueryInfo(_, _)).WillOnce(Return(info));
  // The limit of 10 matters: after two messages the loop calls Recv a third time and meets the
  // error. With a limit of 2 it would stop before that Recv, and messages_error would stay OK.
  EXPECT_CALL(messages_, LatestMessage(_, _))
      .WillOnce([](const auto&, common::MessageService_LatestMessageServer& stream) {
        stream.Send(Message(1, "backup done"));
        stream.Send(Message(2, "disk almost full"));
        return sdk::Status(sdk::StatusCode::UNAVAILABLE, "message store restarting");
      });

  BoxReport report = ReadBoxReport(*gateway_, 10);

  ASSERT_TRUE(report.info.has_value());
  EXPECT_EQ(report.info->display_name(), "Desk box");
  ASSERT_EQ(report.messages.size(), 2u);
  EXPECT_EQ(report.messages[1].title(), "disk almost full");
  EXPECT_EQ(report.messages_error.code(), sdk::StatusCode::UNAVAILABLE);
  EXPECT_EQ(report.messages_error.message(), "message store restarting");
  // One failed part is enough, though the info arrived: ok() needs both statuses to be OK.
  EXPECT_FALSE(report.ok());
}

TEST_F(BoxReportTest, ReportsWhyTheInfoIsMissing) {
  EXPECT_CALL(box_, QueryInfo(_, _))
      .WillOnce(Return(sdk::Error(sdk::StatusCode::PERMISSION_DENIED, "app may not read the box info")));
  // The message stream ends at once, without messages.
  EXPECT_CALL(messages_, LatestMessage(_, _)).WillOnce(Return(sdk::Status()));

  BoxReport report = ReadBoxReport(*gateway_, 10);

  EXPECT_FALSE(report.info.has_value());
  EXPECT_EQ(report.info_error.code(), sdk::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(report.info_error.message(), "app may not read the box info");
  EXPECT_TRUE(report.messages.empty());
  EXPECT_TRUE(report.messages_error.ok());
}

TEST_F(BoxReportTest, StopsReadingAtTheLimit) {
  EXPECT_CALL(box_, QueryInfo(_, _)).WillOnce(Return(common::BoxInfo()));
  EXPECT_CALL(messages_, LatestMessage(_, _))
      .WillOnce([](const auto&, common::MessageService_LatestMessageServer& stream) {
        for (int id = 1; id <= 5; ++id) stream.Send(Message(id, "m"));
        return sdk::Status();
      });
  BoxReport report = ReadBoxReport(*gateway_, 3);
  EXPECT_EQ(report.messages.size(), 3u);
  EXPECT_TRUE(report.ok());
}

// The coroutine form reads the same report, the info call and the stream at
// once: the box answers its info only once the stream has started.
TEST_F(BoxReportTest, TheCoroutineFormReadsTheSameReportWithBothCallsAtOnce) {
  std::promise<void> stream_started;
  auto started = stream_started.get_future().share();
  common::BoxInfo info;
  info.set_display_name("Desk box");
  EXPECT_CALL(box_, QueryInfo(_, _)).WillOnce([started, info](const auto&, const auto&) {
    // The bound keeps the handler from blocking for ever. It is longer than the client's 5 s
    // deadline, so calls made in sequence leave the info empty whichever limit ends first.
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Both returns name StatusOr because a lambda's deduced return type must be the same in
      // each.
      return sdk::StatusOr<common::BoxInfo>(sdk::Error(sdk::StatusCode::ABORTED, "calls one after the other"));
    }
    return sdk::StatusOr<common::BoxInfo>(info);
  });
  EXPECT_CALL(messages_, LatestMessage(_, _))
      .WillOnce([&stream_started](const auto&, common::MessageService_LatestMessageServer& stream) {
        // Signalled before the first Send, this releases the waiting QueryInfo handler.
        stream_started.set_value();
        stream.Send(Message(1, "backup done"));
        stream.Send(Message(2, "disk almost full"));
        return sdk::Status(sdk::StatusCode::UNAVAILABLE, "message store restarting");
      });

  std::promise<BoxReport> done;
  ReadBoxReportConcurrently(*gateway_, 10, [&done](BoxReport r) { done.set_value(std::move(r)); });
  // Blocks until both coroutines have ended, which keeps the gateway and the promise captured by
  // reference alive for the callback.
  BoxReport report = done.get_future().get();

  ASSERT_TRUE(report.info.has_value()) << report.info_error.ToString();
  EXPECT_EQ(report.info->display_name(), "Desk box");
  ASSERT_EQ(report.messages.size(), 2u);
  EXPECT_EQ(report.messages[1].title(), "disk almost full");
  EXPECT_EQ(report.messages_error.code(), sdk::StatusCode::UNAVAILABLE);
}

// The same logic over stubs: no server, no socket, no certificate. The
// stubs answer the calls and the stream's opening: a reader made for the test
// (sdk/testing/streams.h), or the error that refused it.
class BoxReportOverStubsTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::MockBoxServiceStub> box_ =
      std::make_shared<::testing::StrictMock<common::MockBoxServiceStub>>();
  std::shared_ptr<common::MockMessageServiceStub> messages_ =
      std::make_shared<::testing::StrictMock<common::MockMessageServiceStub>>();
  sdk::APIGateway gateway_ = sdk::testing::NewStubGateway({.Box = box_, .Message = messages_});
};

TEST_F(BoxReportOverStubsTest, ReportsTheInfoAndWhyTheStreamDidNotOpen) {
  common::BoxInfo info;
  info.set_display_name("Desk box");
  EXPECT_CALL(*box_, QueryInfo).WillOnce(Return(info));
  EXPECT_CALL(*messages_, LatestMessage)
      .WillOnce(Return(sdk::Status(sdk::StatusCode::PERMISSION_DENIED, "app may not read messages")));

  BoxReport report = ReadBoxReport(gateway_, 10);

  ASSERT_TRUE(report.info.has_value()) << report.info_error.ToString();
  EXPECT_EQ(report.info->display_name(), "Desk box");
  EXPECT_TRUE(report.messages.empty());
  EXPECT_EQ(report.messages_error,
            sdk::Status(sdk::StatusCode::PERMISSION_DENIED, "app may not read messages"));
  EXPECT_FALSE(report.ok());
}

TEST_F(BoxReportOverStubsTest, ReportsTheMessagesBeforeTheStreamFailed) {
  EXPECT_CALL(*box_, QueryInfo).WillOnce(Return(common::BoxInfo()));
  EXPECT_CALL(*messages_, LatestMessage).WillOnce([] {
    return sdk::testing::ReaderOf<common::Msg>(
        {Message(1, "backup done"), Message(2, "disk almost full")},
        sdk::Status(sdk::StatusCode::UNAVAILABLE, "message store restarting"));
  });

  BoxReport report = ReadBoxReport(gateway_, 10);

  ASSERT_EQ(report.messages.size(), 2u);
  EXPECT_EQ(report.messages[1].title(), "disk almost full");
  EXPECT_EQ(report.messages_error,
            sdk::Status(sdk::StatusCode::UNAVAILABLE, "message store restarting"));
}

TEST_F(BoxReportOverStubsTest, ReportsWhyTheInfoIsMissing) {
  EXPECT_CALL(*box_, QueryInfo)
      .WillOnce(Return(sdk::Status(sdk::StatusCode::UNAVAILABLE, "gateway restarting")));
  EXPECT_CALL(*messages_, LatestMessage)
      .WillOnce(Return(sdk::Status(sdk::StatusCode::UNAVAILABLE, "gateway restarting")));

  BoxReport report = ReadBoxReport(gateway_, 10);

  EXPECT_FALSE(report.info.has_value());
  EXPECT_EQ(report.info_error, sdk::Status(sdk::StatusCode::UNAVAILABLE, "gateway restarting"));
  EXPECT_FALSE(report.ok());
}

}  // namespace
