// Calls by method path with messages chosen at run time (sdk/generic.h), over
// a record's connection: the same rules as the typed clients.
#include <ranges>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "common/message.pb.h"
#include "localdevice/contacts.pb.h"
#include "sdk/generic.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;
namespace pb = google::protobuf;

// The name is looked up in the generated pool, which knows only types whose generated code is
// linked into the test binary, so callers must pass the full name of such a type. The checks are
// EXPECT because ASSERT returns without a value and would not compile in a function that returns a
// reference.
const pb::Message& PrototypeOf(const std::string& full_name) {
  const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(type, nullptr) << full_name;
  auto prototype = sdk::Prototype(*type);
  EXPECT_TRUE(prototype.has_value());
  return **prototype;
}

using GenericTest = ConnectedTest;

// Whichever form the lookup was given, MethodPath must turn the result into the one form with a
// leading slash and a slash before the method.
TEST_F(GenericTest, FindsMethodsInEveryPathForm) {
  for (const char* name : {"velkora.apis.common.BoxService.QueryInfo",
                           "velkora.apis.common.BoxService/QueryInfo",
                           "/velkora.apis.common.BoxService/QueryInfo"}) {
    auto method = sdk::FindMethod(name);
    ASSERT_TRUE(method.has_value()) << name;
    EXPECT_EQ(sdk::MethodPath(**method), "/velkora.apis.common.BoxService/QueryInfo");
  }
  // In turn: a service with no method, a service without its package, a path with a segment too
  // many, and the empty name. Each must end as NOT_FOUND, not as a near match.
  for (const char* name : {"velkora.apis.common.BoxService", "BoxService/QueryInfo",
                           "/velkora.apis.common.BoxService/QueryInfo/x", ""}) {
    auto method = sdk::FindMethod(name);
    ASSERT_FALSE(method.has_value()) << name;
    EXPECT_EQ(method.error().code(), StatusCode::NOT_FOUND);
  }
}

// The path, the request and the prototype are separate arguments: a ChangeDisplayNameRequest goes
// out on the path of GetTimeZone, and the answer is decoded as the prototype's type.
TEST_F(GenericTest, UnaryCallAnswersWithThePrototypesType) {
  common::GetTimeZoneResponse reply;
  reply.set_time_zone("UTC");
  standin_->SetDefaultAnswer({.replies = {reply.SerializeAsString()}});
  common::ChangeDisplayNameRequest request;
  request.set_display_name("nas");
  auto answer = sdk::CallUnary(gateway_->connection(), sdk::Context(),
                               "/velkora.apis.common.BoxService/GetTimeZone", request,
                               PrototypeOf("velkora.apis.common.GetTimeZoneResponse"),
                               {sdk::WithMetadata("x-k", "v")});
  ASSERT_TRUE(answer.has_value()) << answer.error().ToString();
  EXPECT_EQ((*answer)->GetDescriptor()->full_name(), "velkora.apis.common.GetTimeZoneResponse");
  EXPECT_EQ((*answer)->SerializeAsString(), reply.SerializeAsString());
  auto calls = standin_->calls();
  // The size is asserted first because calls[0] below would be out of range if nothing had
  // arrived.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests.at(0), request.SerializeAsString());
  EXPECT_EQ(calls[0].metadata.count("x-k"), 1u);
}

TEST_F(GenericTest, InvalidUtf8IsRefusedBeforeSendingAndClosedConnectionsFail) {
  // In a field of the request, and in a message of a repeated field (a type
  // with no string of its own).
  common::ChangeDisplayNameRequest bad;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence; here the string ends right after it, so
  // the text is invalid.
  bad.set_display_name("caf\xe9");
  apis::localdevice::AddContactsRequest nested;
  // A valid first element, so that a check that stops after one element of the list would miss the
  // bad phone in the second.
  nested.add_contacts()->set_name("ok");
  nested.add_contacts()->add_phones("caf\xe9");
  const pb::Message& empty = PrototypeOf("google.protobuf.Empty");
  for (const pb::Message* request : std::initializer_list<const pb::Message*>{&bad, &nested}) {
    SCOPED_TRACE(request->GetTypeName());
    auto refused = sdk::CallUnary(gateway_->connection(), sdk::Context(),
                                  "/velkora.apis.common.BoxService/ChangeDisplayName", *request, empty);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), StatusCode::INTERNAL);
    // The error names the outermost message: for the nested case that is the AddContactsRequest,
    // not the contact that holds the bad string.
    EXPECT_EQ(refused.error().message(),
              "cannot encode " + request->GetTypeName() + ": a string field holds invalid UTF-8");
  }
  EXPECT_TRUE(standin_->calls().empty());

  // Closing comes last, since the refusals above need an open connection. Afterwards the opening
  // of the stream itself fails, so there is no reader to ask for the status.
  ASSERT_TRUE(gateway_->Close().ok());
  auto closed = sdk::CallServerStream(gateway_->connection(), sdk::Context(),
                                      "/velkora.apis.common.MessageService/LatestMessage",
                                      pb::Empty(), PrototypeOf("velkora.apis.common.Msg"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code(), StatusCode::UNAVAILABLE);
}

TEST_F(GenericTest, ServerStreamYieldsMessagesThenTheError) {
  common::Msg first, second;
  first.set_id(1);
  second.set_id(2);
  // The error status follows two good replies, so both must be delivered before the failure shows.
  standin_->SetDefaultAnswer({.code = grpc::StatusCode::ABORTED,
                              .message = "reset",
                              .replies = {first.SerializeAsString(), second.SerializeAsString()}});
  // The path is a temporary: the reader keeps its own copy.
  auto reader = sdk::CallServerStream(
      gateway_->connection(), sdk::Context(),
      std::string("/velkora.apis.common.MessageService/") + "LatestMessage", pb::Empty(),
      PrototypeOf("velkora.apis.common.Msg"));
  ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
  for (const common::Msg& expected : {first, second}) {
    auto got = reader->Recv();
    ASSERT_TRUE(got.has_value()) << got.error().ToString();
    // A null pointer in a successful result would mean that the stream ended with OK.
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->SerializeAsString(), expected.SerializeAsString());
  }
  auto end = reader->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), sdk::Status(StatusCode::ABORTED, "reset"));
  EXPECT_EQ(standin_->calls().at(0).method, "/velkora.apis.common.MessageService/LatestMessage");
}

// A by-path reader is a range of StatusOr<std::unique_ptr<Message>>: each
// message, then the error the stream ended with (none for OK), then nothing.
TEST_F(GenericTest, ServerStreamReaderIsARangeOfMessagesThenTheError) {
  static_assert(std::ranges::input_range<sdk::MessageReader>);
  static_assert(std::ranges::input_range<sdk::MessageReaderWriter>);
  // The cases cover both ends, OK and an error, each with and without messages before it.
  struct Case {
    const char* name;
    int messages;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"ok after three", 3, grpc::StatusCode::OK, ""},
      {"error after two", 2, grpc::StatusCode::ABORTED, "reset"},
      {"empty", 0, grpc::StatusCode::OK, ""},
      {"error first", 0, grpc::StatusCode::UNAUTHENTICATED, "who are you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies, expected;
    for (int i = 1; i <= c.messages; ++i) {
      common::Msg m;
      m.set_id(i);
      replies.push_back(m.SerializeAsString());
      expected.push_back(m.DebugString());
    }
    const sdk::Status end(c.code, c.message);
    // The end is one more expected entry: "error after two" expects two messages and then the text
    // of the ABORTED status, three entries in all, while "empty" expects none.
    if (!end.ok()) expected.push_back(end.ToString());
    standin_->SetDefaultAnswer({.code = c.code, .message = c.message, .replies = replies});
    auto reader = sdk::CallServerStream(gateway_->connection(), sdk::Context(),
                                        "/velkora.apis.common.MessageService/LatestMessage",
                                        pb::Empty(), PrototypeOf("velkora.apis.common.Msg"));
    // With no messages before it, the error may surface at the opening or as the first element of
    // the range; both are accepted. An opening that fails in another case is caught by the
    // assertion below.
    if (!reader && c.messages == 0 && !end.ok()) {
      // Ended before the request was through: the opening fails with it.
      EXPECT_EQ(reader.error(), end);
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << reader.error().ToString();
    std::vector<std::string> got;
    for (sdk::StatusOr<std::unique_ptr<pb::Message>>& msg : *reader) {
      if (!msg) {
        // The loop goes on after an error instead of leaving, so anything the range yielded after
        // it would land in got and break the comparison.
        got.push_back(msg.status().ToString());
        continue;
      }
      ASSERT_NE(*msg, nullptr);
      EXPECT_EQ((*msg)->GetTypeName(), "velkora.apis.common.Msg");
      got.push_back((*msg)->DebugString());
    }
    // Comparing the whole lists checks order, count and the place of the error at once.
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace velkora::testing
