// The clients' seam for unit tests: a client built over a stub (the generated
// GoogleMock one here) sends every operation to the stub (calls and stream
// openings, blocking and asynchronous, and followers), with the caller's
// context, request and options, and nothing to any gateway; an operation
// nobody set up answers Unimplemented naming itself; stream handles made for
// a test behave as streams do; a client over no connection fails cleanly; and
// a whole record is built over stubs. No server, socket or certificate is
// made here.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mocks/common/box.client_mock.h"
#include "mocks/common/file_handler.client_mock.h"
#include "mocks/common/message.client_mock.h"
#include "sdk/task.h"
#include "sdk/testing/streams.h"
#include "sdk/testing/stub_gateway.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Property;
using ::testing::Return;
using ::testing::SizeIs;
using ::testing::StrictMock;
using sdk::StatusCode;
namespace common = velkora::apis::common;

common::BoxInfo Info(const std::string& name) {
  common::BoxInfo info;
  info.set_display_name(name);
  return info;
}

sdk::Status NotSetUp(const std::string& method) {
  return sdk::Status(StatusCode::UNIMPLEMENTED, method + " is not set up in this mock");
}

// The outcome of an asynchronous call, taken with a callback token.
template <class T>
sdk::StatusOr<T> Take(std::future<sdk::StatusOr<T>> outcome) {
  if (outcome.wait_for(10s) != std::future_status::ready) {
    return sdk::Status(StatusCode::DEADLINE_EXCEEDED, "the completion never came");
  }
  return outcome.get();
}

TEST(ClientStubTest, BlockingCallsGoToTheStubWithTheCallersArguments) {
  auto stub = std::make_shared<StrictMock<common::MockBoxServiceStub>>();
  const common::BoxServiceClient client(stub);
  common::ChangeDisplayNameRequest rename;
  rename.set_display_name("Desk box");
  EXPECT_CALL(*stub, QueryInfo(_, _, SizeIs(1))).WillOnce(Return(Info("Desk box")));
  EXPECT_CALL(*stub, ChangeDisplayName(_, Property(&common::ChangeDisplayNameRequest::display_name,
                                                   "Desk box"), SizeIs(0)))
      .WillOnce(Return(sdk::Status(StatusCode::PERMISSION_DENIED, "only the owner may rename")));

  auto info = client.QueryInfo(sdk::Context(), {}, {sdk::WithMetadata("x-case", "one")});
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->display_name(), "Desk box");
  EXPECT_EQ(client.ChangeDisplayName(sdk::Context(), rename).status(),
            sdk::Status(StatusCode::PERMISSION_DENIED, "only the owner may rename"));
}

// Each call kind the stub carries, on a mock nobody set up.
TEST(ClientStubTest, CallsNobodySetUpAnswerUnimplementedNamingTheMethod) {
  const common::BoxServiceClient box(std::make_shared<NiceMock<common::MockBoxServiceStub>>());
  const common::MessageServiceClient messages(
      std::make_shared<NiceMock<common::MockMessageServiceStub>>());
  const common::FileHandlerClient files(std::make_shared<NiceMock<common::MockFileHandlerStub>>());

  EXPECT_EQ(box.Shutdown(sdk::Context(), {}).status(), NotSetUp("BoxService.Shutdown"));
  EXPECT_EQ(messages.LatestMessage(sdk::Context(), {}).status(),
            NotSetUp("MessageService.LatestMessage"));
  EXPECT_EQ(files.walkDir(sdk::Context(), {}).status(), NotSetUp("FileHandler.walkDir"));
  std::promise<sdk::StatusOr<common::BoxInfo>> async;
  box.AsyncQueryInfo(sdk::Context(), {},
                     [&async](sdk::StatusOr<common::BoxInfo> got) { async.set_value(std::move(got)); });
  EXPECT_EQ(Take(async.get_future()).status(), NotSetUp("BoxService.QueryInfo"));
}

// An asynchronous call reaches the stub's AsyncNAME; one that completes later,
// on a thread of its own as the library's calls do, reaches the caller there.
TEST(ClientStubTest, AsynchronousCallsCompleteWhereTheStubCompletesThem) {
  auto stub = std::make_shared<StrictMock<common::MockBoxServiceStub>>();
  const common::BoxServiceClient client(stub);
  std::thread completer;
  EXPECT_CALL(*stub, AsyncQueryInfo(_, _, _, SizeIs(1)))
      .WillOnce([&completer](const auto&, const auto&, sdk::Completion<common::BoxInfo> done,
                             const auto&) {
        completer = std::thread([done = std::move(done)]() mutable { done(Info("Desk box")); });
      });

  std::promise<sdk::StatusOr<common::BoxInfo>> outcome;
  client.AsyncQueryInfo(sdk::Context(), {},
                        [&outcome](sdk::StatusOr<common::BoxInfo> got) {
                          outcome.set_value(std::move(got));
                        },
                        {sdk::WithMetadata("x-case", "async")});
  auto info = Take(outcome.get_future());
  completer.join();
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->display_name(), "Desk box");
}

// With sdk::Await the call starts only when awaited, from copies of the
// arguments; the mock's AsyncNAME answers what its blocking NAME was set up to.
TEST(ClientStubTest, ACoroutineAwaitsTheStubsAnswer) {
  auto stub = std::make_shared<StrictMock<common::MockBoxServiceStub>>();
  EXPECT_CALL(*stub, QueryInfo(_, Property(&google::protobuf::Empty::ByteSizeLong, 0u), _))
      .WillOnce(Return(Info("Desk box")));
  EXPECT_CALL(*stub, AsyncQueryInfo);  // its default: QueryInfo's answer

  const common::BoxServiceClient client(stub);
  std::promise<std::string> name;
  auto awaitable = client.AsyncQueryInfo(sdk::Context(), google::protobuf::Empty(), sdk::Await);
  sdk::Spawn([](auto awaitable, std::promise<std::string>& name) -> sdk::Task<void> {
    auto info = co_await std::move(awaitable);
    name.set_value(info ? info->display_name() : info.status().ToString());
  }(std::move(awaitable), name));
  auto got = name.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "Desk box");
}

// A client built over no connection (a null stub): every operation of every
// kind fails at once, saying why.
TEST(ClientStubTest, WithoutAConnectionEveryOperationFailsSayingSo) {
  const sdk::Status no_connection(StatusCode::FAILED_PRECONDITION, "client has no connection");
  const common::BoxServiceClient box(std::shared_ptr<common::BoxServiceStub>{});
  const common::MessageServiceClient messages(std::shared_ptr<common::MessageServiceStub>{});
  const common::FileHandlerClient files(std::shared_ptr<common::FileHandlerStub>{});

  EXPECT_EQ(box.QueryInfo(sdk::Context(), {}).status(), no_connection);
  EXPECT_EQ(messages.LatestMessage(sdk::Context(), {}).status(), no_connection);
  EXPECT_EQ(files.createDir(sdk::Context()).status(), no_connection);
  EXPECT_EQ(files.walkDirDuplex(sdk::Context()).status(), no_connection);
  // A follower ends at once: no connection is one that is closed.
  bool opened_once = false;
  sdk::Follower<common::Msg> follower;
  follower.opened = [&opened_once](const sdk::StreamOpened&) { opened_once = true; };
  follower.message = [](const common::Msg&) {};
  EXPECT_EQ(messages.FollowLatestMessage(sdk::Context(), {}, follower).ToString(),
            "Unavailable: connection closed");
  EXPECT_FALSE(opened_once);
  std::promise<sdk::StatusOr<common::MessageService_LatestMessageAsyncReader>> opened;
  messages.AsyncLatestMessage(
      sdk::Context(), {},
      [&opened](sdk::StatusOr<common::MessageService_LatestMessageAsyncReader> got) {
        opened.set_value(std::move(got));
      });
  EXPECT_EQ(Take(opened.get_future()).status(), no_connection);
}

common::Msg Message(const std::string& title) {
  common::Msg m;
  m.set_title(title);
  return m;
}

// The application's code under test: the titles of the latest messages, or
// why it stopped, reading the stream as a range.
std::string Titles(const common::MessageServiceClient& messages) {
  auto reader = messages.LatestMessage(sdk::Context(), {});
  if (!reader) return reader.status().ToString();
  std::string out;
  for (sdk::StatusOr<common::Msg>& msg : *reader) {
    if (!msg) return out + "[" + msg.status().ToString() + "]";
    out += msg->title() + ";";
  }
  return out;
}

// Stream openings answer handles made with no connection
// (sdk/testing/streams.h): a reader of messages and an end, a writer that
// keeps what was written and answers, a reader-writer of both.
TEST(ClientStubTest, StreamOpeningsAnswerHandlesMadeForTheTest) {
  auto stub = std::make_shared<StrictMock<common::MockMessageServiceStub>>();
  EXPECT_CALL(*stub, LatestMessage)
      .WillOnce([] { return sdk::testing::ReaderOf<common::Msg>({Message("one"), Message("two")}); })
      .WillOnce([] {
        return sdk::testing::ReaderOf<common::Msg>(
            {Message("three")}, sdk::Status(StatusCode::UNAVAILABLE, "gateway restarting"));
      })
      .WillOnce(Return(sdk::Status(StatusCode::PERMISSION_DENIED, "not the owner")));
  const common::MessageServiceClient messages(stub);
  EXPECT_EQ(Titles(messages), "one;two;");
  EXPECT_EQ(Titles(messages), "three;[Unavailable: gateway restarting]");
  EXPECT_EQ(Titles(messages), "PermissionDenied: not the owner");

  auto files_stub = std::make_shared<StrictMock<common::MockFileHandlerStub>>();
  const common::FileHandlerClient files(files_stub);
  std::vector<common::CreateDirRequest> written;
  EXPECT_CALL(*files_stub, createDir(_, SizeIs(1)))
      .WillOnce([&written] {
        return sdk::testing::WriterOf<common::CreateDirRequest, google::protobuf::Empty>(
            google::protobuf::Empty(), &written);
      })
      .WillOnce([] {
        return sdk::testing::WriterOf<common::CreateDirRequest, google::protobuf::Empty>(
            sdk::Status(StatusCode::ALREADY_EXISTS, "/data/a exists"));
      });
  common::CreateDirRequest a;
  a.set_path("/data/a");
  auto writer = files.createDir(sdk::Context(), {sdk::WithMetadata("x-case", "dirs")});
  ASSERT_TRUE(writer.ok()) << writer.status().ToString();
  EXPECT_TRUE(writer->Write(a).ok());
  EXPECT_TRUE(writer->Write(a).ok());
  auto answer = writer->Finish();
  ASSERT_TRUE(answer.ok()) << answer.status().ToString();
  EXPECT_EQ(writer->Write(a).code(), StatusCode::FAILED_PRECONDITION);  // closed by Finish
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].path(), "/data/a");
  auto refused = files.createDir(sdk::Context(), {sdk::WithMetadata("x-case", "dirs")});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Finish().status(), sdk::Status(StatusCode::ALREADY_EXISTS, "/data/a exists"));

  std::vector<common::WalkDirRequest> asked;
  common::WalkDirReply entry;
  entry.set_path("a");
  common::WalkDirRequest walk;
  walk.set_path("/data");
  EXPECT_CALL(*files_stub, walkDirDuplex).WillOnce([&] {
    return sdk::testing::ReaderWriterOf<common::WalkDirRequest, common::WalkDirReply>(
        {entry}, sdk::Status(), &asked);
  });
  auto duplex = files.walkDirDuplex(sdk::Context());
  ASSERT_TRUE(duplex.ok());
  EXPECT_TRUE(duplex->Write(walk).ok());
  EXPECT_TRUE(duplex->WritesDone().ok());
  auto first = duplex->Recv();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->path(), "a");
  auto end = duplex->Recv();
  EXPECT_TRUE(end.ok() && !end->has_value());
  EXPECT_EQ(asked.size(), 1u);
}

// A follower and the asynchronous openings go to the stub too: a test plays
// the follower's part of the gateway (an open, messages, the end).
TEST(ClientStubTest, FollowersAndAsynchronousOpeningsGoToTheStub) {
  auto stub = std::make_shared<StrictMock<common::MockMessageServiceStub>>();
  EXPECT_CALL(*stub, FollowLatestMessage(_, _, _, SizeIs(1)))
      .WillOnce([](const auto&, const auto&, const sdk::Follower<common::Msg>& follower,
                   const auto&) {
        follower.opened(sdk::StreamOpened{});
        follower.message(Message("one"));
        follower.message(Message("two"));
        return sdk::Status(StatusCode::CANCELLED, "context canceled");
      });
  EXPECT_CALL(*stub, AsyncFollowLatestMessage);  // its default: FollowLatestMessage's answer
  EXPECT_CALL(*stub, AsyncLatestMessage);        // not set up: Unimplemented
  const common::MessageServiceClient messages(stub);

  std::vector<std::string> titles;
  int opens = 0;
  sdk::Follower<common::Msg> follower;
  follower.opened = [&opens](const sdk::StreamOpened&) { ++opens; };
  follower.message = [&titles](const common::Msg& m) { titles.push_back(m.title()); };
  std::promise<sdk::StatusOr<void>> ended;
  messages.AsyncFollowLatestMessage(
      sdk::Context(), {}, follower,
      [&ended](sdk::StatusOr<void> got) { ended.set_value(std::move(got)); },
      {sdk::WithMetadata("x-case", "follow")});
  EXPECT_EQ(Take(ended.get_future()).status(),
            sdk::Status(StatusCode::CANCELLED, "context canceled"));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(titles, (std::vector<std::string>{"one", "two"}));

  std::promise<sdk::StatusOr<common::MessageService_LatestMessageAsyncReader>> opened;
  messages.AsyncLatestMessage(
      sdk::Context(), {},
      [&opened](sdk::StatusOr<common::MessageService_LatestMessageAsyncReader> got) {
        opened.set_value(std::move(got));
      });
  EXPECT_EQ(Take(opened.get_future()).status(), NotSetUp("MessageService.AsyncLatestMessage"));
}

// The asynchronous handles made for a test (sdk/testing/streams.h) deliver
// as the library's do: each outcome once, on another thread, in order.
TEST(ClientStubTest, AsynchronousOpeningsAnswerHandlesMadeForTheTest) {
  auto stub = std::make_shared<StrictMock<common::MockMessageServiceStub>>();
  EXPECT_CALL(*stub, AsyncLatestMessage)
      .WillOnce([](auto&&, auto&&, sdk::Completion<common::MessageService_LatestMessageAsyncReader> done,
                   auto&&) {
        done(sdk::testing::AsyncReaderOf<common::Msg>(
            {Message("one"), Message("two")},
            sdk::Status(StatusCode::UNAVAILABLE, "gateway restarting")));
      });
  const common::MessageServiceClient messages(stub);

  // The application's coroutine: the titles, then why the stream ended.
  std::promise<std::string> read;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  sdk::Spawn([](const common::MessageServiceClient& messages, std::promise<std::string>& read,
                std::thread::id caller, std::atomic<bool>& on_caller) -> sdk::Task<void> {
    auto reader = co_await messages.AsyncLatestMessage(sdk::Context(), {}, sdk::Await);
    std::string out;
    while (reader) {
      auto msg = co_await reader->Recv(sdk::Await);
      if (std::this_thread::get_id() == caller) on_caller = true;
      if (!msg) {
        out += "[" + msg.status().ToString() + "]";
        break;
      }
      if (!*msg) break;
      out += (*msg)->title() + ";";
    }
    read.set_value(out);
  }(messages, read, caller, on_caller));
  auto got = read.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "one;two;[Unavailable: gateway restarting]");
  EXPECT_FALSE(on_caller);

  // A writer keeps what was written, then answers; a reader-writer both.
  std::vector<common::CreateDirRequest> written;
  auto writer = sdk::testing::AsyncWriterOf<common::CreateDirRequest, google::protobuf::Empty>(
      google::protobuf::Empty(), &written);
  common::CreateDirRequest dir;
  dir.set_path("/data/a");
  std::promise<sdk::StatusOr<void>> wrote;
  writer.Write(dir, [&wrote](sdk::StatusOr<void> w) { wrote.set_value(std::move(w)); });
  EXPECT_TRUE(Take(wrote.get_future()).ok());
  std::promise<sdk::StatusOr<google::protobuf::Empty>> finished;
  writer.Finish([&finished](sdk::StatusOr<google::protobuf::Empty> f) {
    finished.set_value(std::move(f));
  });
  EXPECT_TRUE(Take(finished.get_future()).ok());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].path(), "/data/a");
  std::promise<sdk::StatusOr<void>> late;
  writer.Write(dir, [&late](sdk::StatusOr<void> w) { late.set_value(std::move(w)); });
  EXPECT_EQ(Take(late.get_future()).status().code(), StatusCode::FAILED_PRECONDITION);

  auto refused = sdk::testing::AsyncWriterOf<common::CreateDirRequest, google::protobuf::Empty>(
      sdk::Status(StatusCode::ALREADY_EXISTS, "/data/a exists"));
  std::promise<sdk::StatusOr<google::protobuf::Empty>> no;
  refused.Finish([&no](sdk::StatusOr<google::protobuf::Empty> f) { no.set_value(std::move(f)); });
  EXPECT_EQ(Take(no.get_future()).status(), sdk::Status(StatusCode::ALREADY_EXISTS, "/data/a exists"));

  std::vector<common::WalkDirRequest> asked;
  common::WalkDirReply entry;
  entry.set_path("a");
  auto duplex = sdk::testing::AsyncReaderWriterOf<common::WalkDirRequest, common::WalkDirReply>(
      {entry}, sdk::Status(), &asked);
  common::WalkDirRequest walk;
  walk.set_path("/data");
  std::promise<sdk::StatusOr<void>> sent;
  duplex.Write(walk, [&sent](sdk::StatusOr<void> w) { sent.set_value(std::move(w)); });
  EXPECT_TRUE(Take(sent.get_future()).ok());
  std::promise<sdk::StatusOr<std::optional<common::WalkDirReply>>> first;
  duplex.Recv([&first](sdk::StatusOr<std::optional<common::WalkDirReply>> r) {
    first.set_value(std::move(r));
  });
  auto reply = Take(first.get_future());
  ASSERT_TRUE(reply.ok() && reply->has_value());
  EXPECT_EQ((*reply)->path(), "a");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path(), "/data");
}

// A record over stubs: the clients given one call it, the others fail, and
// the record has no connection to close.
TEST(StubGatewayTest, TheRecordsClientsCallTheirStubs) {
  auto box = std::make_shared<StrictMock<common::MockBoxServiceStub>>();
  auto messages = std::make_shared<StrictMock<common::MockMessageServiceStub>>();
  EXPECT_CALL(*box, QueryInfo).WillOnce(Return(Info("Desk box")));
  EXPECT_CALL(*messages, LatestMessage)
      .WillOnce(Return(sdk::Status(StatusCode::UNAVAILABLE, "message store restarting")));

  sdk::APIGateway gateway = sdk::testing::NewStubGateway({.Box = box, .Message = messages});

  EXPECT_EQ(gateway.Box.QueryInfo(sdk::Context(), {})->display_name(), "Desk box");
  EXPECT_EQ(gateway.Message.LatestMessage(sdk::Context(), {}).status(),
            sdk::Status(StatusCode::UNAVAILABLE, "message store restarting"));
  EXPECT_EQ(gateway.Users.ListUIDs(sdk::Context(), {}).status(),
            sdk::Status(StatusCode::FAILED_PRECONDITION, "client has no connection"));
  EXPECT_FALSE(gateway.connection().valid());
  EXPECT_EQ(gateway.Close(), sdk::Status(StatusCode::FAILED_PRECONDITION, "no connection to close"));
}

}  // namespace
}  // namespace velkora::testing
