// Server-streaming calls: the readers, the open sequence and every way a
// stream ends; and the descriptor tables, whose handlers serve the stand-in.
#include <future>
#include <iterator>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>

#include "common/filetrans.server.h"
#include "common/message.server.h"
#include "common/peripheral_device.server.h"
#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;

const std::string kLatest = "/velkora.apis.common.MessageService/LatestMessage";

common::Msg MakeMsg(int64_t id, const std::string& title) {
  common::Msg m;
  m.set_id(id);
  m.set_title(title);
  return m;
}

// A message service served through its descriptor table: LatestMessage sends
// the messages it is given, then ends with the given status.
class Messages final : public common::MessageServiceServer {
 public:
  // These fields have no lock: the test fills them before it opens a call, and the server's thread
  // reads them while it serves that call.
  std::vector<common::Msg> stream;
  sdk::Status end;
  sdk::Metadata header, trailer;

  // The header goes out before the first message, and only when a test set one. The trailer is
  // registered before the messages, so it is in place however the method returns after that.
  sdk::Status LatestMessage(const google::protobuf::Empty&,
                            common::MessageService_LatestMessageServer& out) override {
    if (!header.empty() && !out.SendHeader(header).ok()) return {StatusCode::INTERNAL, "header"};
    out.SetTrailer(trailer);
    for (const common::Msg& m : stream) {
      // A failed Send, for example because the client has gone, ends the method at once instead of
      // pushing the remaining messages into a dead stream.
      if (sdk::Status s = out.Send(m); !s.ok()) return s;
    }
    return end;
  }
  // Echoes the id, so a caller can tell that its own request was decoded: 5 gives message 5 with
  // the title "found". A negative id gives an error made by the handler itself, as opposed to one
  // from an interceptor.
  sdk::StatusOr<common::Msg> QueryMessage(const sdk::Context&,
                                          const common::MessageActionRequest& request) override {
    if (request.id() < 0) return sdk::Error(StatusCode::NOT_FOUND, "no such message");
    return MakeMsg(request.id(), "found");
  }
};

// A test calls OpenServed or OpenRaw itself, after filling in what the server is to answer.
// OpenServed goes through the typed table, while OpenRaw can also send bytes that are no valid
// message, or nothing at all.
class StreamsTest : public GatewayTest {
 protected:
  // The stand-in serves the message service through its table.
  void OpenServed(sdk::UnaryServerInterceptor interceptor = nullptr) {
    service_ = common::NewMessageServiceServerService(&messages_, std::move(interceptor));
    standin::Options options = TlsOptions(TestPki().gateway);
    options.services = {service_.get()};
    Connect(std::move(options));
  }
  // The stand-in answers raw bytes on every path.
  void OpenRaw(standin::Answer answer) {
    standin::Options options = TlsOptions(TestPki().gateway);
    options.answer = std::move(answer);
    Connect(std::move(options));
  }

  Messages messages_;
  std::unique_ptr<grpc::Service> service_;
};

TEST_F(StreamsTest, EndBeforeAnyMessage) {
  OpenServed();
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  auto first = reader->Recv();
  // The end of a stream is a success holding an empty optional, so the two levels are checked one
  // after the other.
  ASSERT_TRUE(first.has_value()) << first.error().ToString();
  EXPECT_FALSE(first->has_value()) << "expected the end of the stream";
  // The end stays the end.
  auto again = reader->Recv();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST_F(StreamsTest, MessagesThenAnErrorStatus) {
  // The handler sends both messages before it returns its status, and the client must receive them
  // before it sees the error.
  messages_.stream = {MakeMsg(1, "one"), MakeMsg(2, "two")};
  messages_.end = {StatusCode::ABORTED, "box is going down"};
  OpenServed();
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value());
  for (int64_t id : {1, 2}) {
    auto got = reader->Recv();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->id(), id);
  }
  auto end = reader->Recv();
  ASSERT_FALSE(end.has_value());
  // Compares the whole status, code and text.
  EXPECT_EQ(end.error(), sdk::Status(StatusCode::ABORTED, "box is going down"));
}

// A reader is a range of StatusOr<Msg>: each message, then the error the
// stream ended with (none for an end with OK), then nothing more.
struct RangeCase {
  const char* name;
  // The messages are numbered from 1 and titled to match, so 2 stands for "m1" and "m2".
  int messages;
  sdk::Status end;
};

class StreamRangeTest : public StreamsTest, public ::testing::WithParamInterface<RangeCase> {};

// Checked at compile time. Input iteration is single pass: walking a reader consumes its messages,
// so a second loop continues where the first stopped.
static_assert(std::input_iterator<sdk::RecvIterator<common::MessageService_LatestMessageClient>>);
static_assert(std::ranges::input_range<common::MessageService_LatestMessageClient>);
static_assert(std::ranges::input_range<sdk::StreamReaderWriter<common::Msg, common::Msg>>);

// What a range-for over reader yields, one string per element.
std::vector<std::string> Elements(common::MessageService_LatestMessageClient& reader) {
  // Takes the reader by reference because the loop uses it up and callers go on with the same
  // reader. A message becomes its id and title, as in "1 m1", and an error becomes its status
  // text.
  std::vector<std::string> got;
  for (sdk::StatusOr<common::Msg>& msg : reader) {
    got.push_back(msg ? std::to_string(msg->id()) + " " + msg->title() : msg.status().ToString());
  }
  return got;
}

TEST_P(StreamRangeTest, RangeForYieldsEachMessageThenTheErrorItEndedWith) {
  const RangeCase& c = GetParam();
  std::vector<std::string> expected;
  // Builds the messages to serve and the expected strings side by side. For ErrorAfterTwo the
  // expectation becomes "1 m1", "2 m2" and then the text of the error.
  for (int i = 1; i <= c.messages; ++i) {
    messages_.stream.push_back(MakeMsg(i, "m" + std::to_string(i)));
    expected.push_back(std::to_string(i) + " m" + std::to_string(i));
  }
  // Holds one string for an error and none for OK. It is kept apart from the expected list because
  // the second loop must yield just this part.
  std::vector<std::string> end;
  if (!c.end.ok()) end.push_back(c.end.ToString());
  expected.insert(expected.end(), end.begin(), end.end());
  messages_.end = c.end;
  OpenServed();
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  // Whether the opening or the first Recv reports the error depends on timing, so both are
  // accepted, but only when no message was due. Of the cases below, just ErrorFirst can take this
  // way out.
  if (!reader && c.messages == 0 && !c.end.ok()) {
    // A server that ends the stream before the request is through fails
    // the opening with the same error.
    EXPECT_EQ(reader.error(), c.end);
    return;
  }
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  EXPECT_EQ(Elements(*reader), expected);
  // A loop after the end yields the end again: nothing, or the same error.
  EXPECT_EQ(Elements(*reader), end);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamRangeTest,
    ::testing::Values(RangeCase{"OkAfterThree", 3, {}},
                      RangeCase{"ErrorAfterTwo", 2, {StatusCode::ABORTED, "box is going down"}},
                      RangeCase{"Empty", 0, {}},
                      RangeCase{"ErrorFirst", 0, {StatusCode::PERMISSION_DENIED, "not yours"}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(StreamsTest, BreakingOutOfARangeForLeavesTheRestToRecv) {
  messages_.stream = {MakeMsg(1, "one"), MakeMsg(2, "two"), MakeMsg(3, "three")};
  OpenServed();
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  for (auto& msg : *reader) {
    ASSERT_TRUE(msg.ok()) << msg.status().ToString();
    EXPECT_EQ(msg->id(), 1);
    // Leaving here skips the loop's increment, so the second message has not been taken from the
    // stream yet.
    break;
  }
  // The loop took one message: the next Recv gives the second.
  auto next = reader->Recv();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->id(), 2);
  // A second loop goes on from there.
  EXPECT_EQ(Elements(*reader), std::vector<std::string>{"3 three"});
}

TEST_F(StreamsTest, HeaderAndTrailerMetadata) {
  messages_.stream = {MakeMsg(7, "seven")};
  messages_.header = {{"x-queue", "main"}};
  messages_.trailer = {{"x-count", "1"}};
  OpenServed();
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value());
  // Asked for before any Recv: the header is available without reading a message first.
  auto header = reader->Header();
  ASSERT_TRUE(header.has_value()) << header.error().ToString();
  EXPECT_EQ(header->count("x-queue"), 1u);
  // Reads on to the end before asking for the trailer, because gRPC delivers trailing metadata
  // together with the final status.
  while (true) {
    auto got = reader->Recv();
    ASSERT_TRUE(got.has_value());
    if (!got->has_value()) break;
  }
  sdk::Metadata trailer = reader->Trailer();
  // Fatal, since the next line dereferences the result of find.
  ASSERT_EQ(trailer.count("x-count"), 1u);
  EXPECT_EQ(trailer.find("x-count")->second, "1");
  // The sending side is closed after the one request.
  EXPECT_EQ(reader->SendMsg(google::protobuf::Empty()).code(), StatusCode::FAILED_PRECONDITION);
}

TEST_F(StreamsTest, CancelWhileRecvWaits) {
  // Nothing is ever sent, so only the cancellation can end the Recv below. The opening still
  // succeeds, as it does not wait for an answer.
  OpenRaw({.never = true});
  sdk::Context ctx;
  auto reader = gateway_->Message.LatestMessage(ctx, {});
  ASSERT_TRUE(reader.has_value());
  // The thread holds a copy of the context, and cancelling the copy reaches the call that was
  // opened with the original. The sleep makes it likely, though not certain, that Recv is already
  // waiting.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto got = reader->Recv();
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), StatusCode::CANCELLED);
  // The server learns of the cancellation later than the client does, so its record is read only
  // after the call is done there.
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  EXPECT_TRUE(standin_->calls()[0].cancelled);
}

TEST_F(StreamsTest, DroppingAReaderEndsItsStream) {
  OpenRaw({.never = true});
  {
    auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(standin_->WaitForCalls(1, 5s));
  }
  ASSERT_TRUE(standin_->WaitForDone(1, 5s));
  // Leaving the scope was all that happened to the reader, so its destruction is what cancelled
  // the call.
  EXPECT_TRUE(standin_->calls()[0].cancelled);
}

TEST_F(StreamsTest, OpeningOnAFailingChannelGivesUnavailableAndNoReader) {
  OpenServed();
  standin_->Shutdown();
  // The first call after the loss finds no gateway and leaves the channel in
  // transient failure.
  for (int i = 0; i < 50; ++i) {
    // Any other outcome, such as a timeout, leads to another try. The loop stops at the first
    // UNAVAILABLE and gives up after 50 probes.
    auto probe = gateway_->Message.ListMessages(sdk::Context().WithTimeout(2s), {});
    if (!probe && probe.error().code() == StatusCode::UNAVAILABLE) break;
  }
  const auto start = std::chrono::steady_clock::now();
  // The deadline is far longer than the one second allowed below, so a call that waited for the
  // channel to recover would be told apart from one that fails at once.
  auto reader = gateway_->Message.LatestMessage(sdk::Context().WithTimeout(10s), {});
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().code(), StatusCode::UNAVAILABLE) << reader.error().ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(StreamsTest, UndecodableMessageEndsTheStreamWithInternal) {
  const std::string good = MakeMsg(1, "fine").SerializeAsString();
  const std::string bad("\x1a\x02\xff\xfe", 4);  // title holding invalid UTF-8
  // The valid message after the bad one must not be delivered: the third Recv has to repeat the
  // error instead of resuming.
  OpenRaw({.replies = {good, bad, good}});
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value());
  auto first = reader->Recv();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = reader->Recv();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), StatusCode::INTERNAL);
  auto third = reader->Recv();
  ASSERT_FALSE(third.has_value()) << "the stream must stay ended";
  EXPECT_EQ(third.error().code(), StatusCode::INTERNAL);
}

TEST_F(StreamsTest, OversizedMessageMidStreamIsResourceExhausted) {
  // The title alone takes 4194304 bytes, and the id and the field headers push the message past 4
  // MiB, which is gRPC's default limit for a received message.
  common::Msg big = MakeMsg(2, std::string(4 * 1024 * 1024, 'x'));
  OpenRaw({.replies = {MakeMsg(1, "small").SerializeAsString(), big.SerializeAsString()}});
  auto reader = gateway_->Message.LatestMessage(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value());
  // The small message still arrives, so the limit applies to each message and does not spoil what
  // came before.
  ASSERT_TRUE(reader->Recv().has_value());
  auto got = reader->Recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(StreamsTest, CloseEndsAStreamInFlight) {
  OpenRaw({.never = true});
  auto reader = gateway_->PeripheralDevice.DeviceChanged(sdk::Context(), {});
  ASSERT_TRUE(reader.has_value());
  // Recv blocks, so it needs a thread of its own. Without launch::async the library could defer it
  // until get(), and the Close below would then come before the Recv.
  auto recv = std::async(std::launch::async, [&] { return reader->Recv(); });
  ASSERT_TRUE(standin_->WaitForCalls(1, 5s));
  EXPECT_TRUE(gateway_->Close().ok());
  // Close itself has to release the waiting Recv, as the call has neither a deadline nor a
  // cancellation.
  ASSERT_EQ(recv.wait_for(2s), std::future_status::ready);
  auto got = recv.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), StatusCode::UNAVAILABLE);
  // The socket may take a moment to disappear, so this polls for about two seconds at most. A
  // count of 1 leaves just the listener, and the reader is still in scope, so merely holding one
  // does not keep the connection alive.
  for (int i = 0; i < 200 && UnixSocketCount(socket_) > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(UnixSocketCount(socket_), 1) << "the reader kept the connection open";
  auto after = gateway_->FileTransfer.QueryTask(sdk::Context(), {});
  // After Close a new stream already fails while opening, so there is no reader to ask.
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code(), StatusCode::UNAVAILABLE);
}

TEST_F(StreamsTest, EveryStreamingOperationOpensItsPathWithItsRequest) {
  // No replies means that each stream ends with OK and without a message, which is exactly what
  // the helper below accepts.
  OpenRaw({.replies = {}});
  const sdk::Context ctx;
  common::TaskQueueID queue;
  queue.set_id("q1");
  common::TaskID task;
  task.set_id("t1");
  struct Case {
    std::string path;
    std::function<bool()> open;
    // The serialized request the server must receive. A message with no field set serializes to
    // zero bytes, hence the empty strings.
    std::string payload;
  };
  // Generic because each operation returns its own reader type. It gives false when the opening
  // fails, when a message arrives or when the stream ends with an error.
  auto ends = [](auto reader) {
    if (!reader) return false;
    auto got = reader->Recv();
    return got.has_value() && !got->has_value();
  };
  const std::string ft = "/velkora.apis.common.FileTransferService/";
  // One entry for each stream named in the descriptor tables tested at the end: six for file
  // transfer, one for messages and two for peripheral devices. A new streaming operation needs an
  // entry in both places.
  const std::vector<Case> cases = {
      {ft + "QueryQueue", [&] { return ends(gateway_->FileTransfer.QueryQueue(ctx, {})); }, ""},
      {ft + "QueryQueueStatistic", [&] { return ends(gateway_->FileTransfer.QueryQueueStatistic(ctx, queue)); },
       queue.SerializeAsString()},
      {ft + "QueryQueueMessage", [&] { return ends(gateway_->FileTransfer.QueryQueueMessage(ctx, {})); }, ""},
      {ft + "CreateTasks", [&] { return ends(gateway_->FileTransfer.CreateTasks(ctx, {})); }, ""},
      {ft + "QueryTask", [&] { return ends(gateway_->FileTransfer.QueryTask(ctx, task)); }, task.SerializeAsString()},
      {ft + "SubscribeQueueMsg", [&] { return ends(gateway_->FileTransfer.SubscribeQueueMsg(ctx, queue)); },
       queue.SerializeAsString()},
      {kLatest, [&] { return ends(gateway_->Message.LatestMessage(ctx, {})); }, ""},
      {"/velkora.apis.common.PeripheralDeviceService/DeviceChanged",
       [&] { return ends(gateway_->PeripheralDevice.DeviceChanged(ctx, {})); }, ""},
      {"/velkora.apis.common.PeripheralDeviceService/MountArchive",
       [&] { return ends(gateway_->PeripheralDevice.MountArchive(ctx, {})); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(c.open());
    auto calls = standin_->calls();
    EXPECT_EQ(calls.back().method, c.path);
    // A server-streaming call carries exactly one request, even when that request is empty.
    ASSERT_EQ(calls.back().requests.size(), 1u);
    EXPECT_EQ(calls.back().requests[0], c.payload);
  }
}

// Unary entries of a table run through the interceptor, which sees the full
// method path and the decoded request and may answer instead of the handler.
TEST_F(StreamsTest, TableUnaryHandlersAndInterceptor) {
  std::vector<std::string> seen;
  OpenServed([&seen](const sdk::Context& ctx, const google::protobuf::Message& request,
                     const sdk::UnaryServerInfo& info, const sdk::UnaryHandlerFunc& handler)
                 -> sdk::StatusOr<sdk::MessagePtr> {
    // Recorded before any decision, so refused calls are counted too.
    seen.push_back(info.FullMethod + " " + request.ShortDebugString());
    // The interceptor runs for each unary method and gets only the base message type. For a
    // request of another type the cast gives null, and the call passes on to its handler.
    const auto* action = dynamic_cast<const common::MessageActionRequest*>(&request);
    if (action != nullptr && action->id() == 99) {
      return sdk::Error(StatusCode::PERMISSION_DENIED, "intercepted");
    }
    // Calling the handler is what continues the call. Returning without it, as for id 99, means
    // the server method never runs.
    return handler(ctx, request);
  });
  common::MessageActionRequest request;
  request.set_id(5);
  auto found = gateway_->Message.QueryMessage(sdk::Context(), request);
  ASSERT_TRUE(found.has_value()) << found.error().ToString();
  EXPECT_EQ(found->title(), "found");
  request.set_id(-1);
  EXPECT_EQ(gateway_->Message.QueryMessage(sdk::Context(), request).error().code(), StatusCode::NOT_FOUND);
  // The handler would have answered 99 with a message titled "found", so this text shows that the
  // interceptor answered in its place.
  request.set_id(99);
  EXPECT_EQ(gateway_->Message.QueryMessage(sdk::Context(), request).error().message(), "intercepted");
  // Methods the server does not implement answer Unimplemented.
  EXPECT_EQ(gateway_->Message.ListMessages(sdk::Context(), {}).error().code(), StatusCode::UNIMPLEMENTED);
  // Ids 5, -1 and 99 plus ListMessages make four: a method the server does not implement passes
  // through the interceptor as well.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "/velkora.apis.common.MessageService/QueryMessage id: 5");
}

struct TableCase {
  const sdk::ServiceDesc* desc;
  const char* name;
  // The type of the generated server class, which the table's HandlerType must name.
  const std::type_info* server;
  // Counts only the unary methods. MessageService has 8 of them and one stream, so its schema
  // declares nine methods.
  size_t unary;
  std::vector<std::string> streams;
  const char* metadata;
};

TEST(ServiceDescTest, TablesHoldTheirEntriesInOrder) {
  const std::vector<TableCase> cases = {
      {&common::FileTransferService_ServiceDesc, "velkora.apis.common.FileTransferService",
       &typeid(common::FileTransferServiceServer), 13,
       {"QueryQueue", "QueryQueueStatistic", "QueryQueueMessage", "CreateTasks", "QueryTask", "SubscribeQueueMsg"},
       "common/filetrans.proto"},
      {&common::MessageService_ServiceDesc, "velkora.apis.common.MessageService",
       &typeid(common::MessageServiceServer), 8, {"LatestMessage"}, "common/message.proto"},
      {&common::PeripheralDeviceService_ServiceDesc, "velkora.apis.common.PeripheralDeviceService",
       &typeid(common::PeripheralDeviceServiceServer), 5, {"DeviceChanged", "MountArchive"},
       "common/peripheral_device.proto"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.desc->ServiceName, c.name);
    // Compares the type_info objects and not their addresses, because C++ does not promise a
    // single object per type.
    EXPECT_EQ(*c.desc->HandlerType, *c.server);
    EXPECT_STREQ(c.desc->Metadata, c.metadata);
    EXPECT_EQ(c.desc->Methods.size(), c.unary);
    // Fatal, because the loop below indexes the table's streams by the expected count.
    ASSERT_EQ(c.desc->Streams.size(), c.streams.size());
    for (size_t i = 0; i < c.streams.size(); ++i) {
      EXPECT_EQ(c.desc->Streams[i].StreamName, c.streams[i]);
      EXPECT_TRUE(c.desc->Streams[i].ServerStreams);
      EXPECT_FALSE(c.desc->Streams[i].ClientStreams);
      EXPECT_NE(c.desc->Streams[i].Handler, nullptr);
    }
    // The unary entries follow the schema's order of its unary methods.
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(c.name);
    ASSERT_NE(service, nullptr);
    std::vector<std::string> unary;
    // Walks the methods in the order the schema declares them and skips the streaming ones.
    // Testing server_streaming is enough for these services, whose streams are checked above to
    // have no client side.
    for (int i = 0; i < service->method_count(); ++i) {
      if (!service->method(i)->server_streaming()) unary.push_back(service->method(i)->name());
    }
    ASSERT_EQ(unary.size(), c.unary);
    // Compares position by position, so a table that holds the right names in another order fails
    // too.
    for (size_t i = 0; i < unary.size(); ++i) EXPECT_EQ(c.desc->Methods[i].MethodName, unary[i]);
  }
}

}  // namespace
}  // namespace velkora::testing
