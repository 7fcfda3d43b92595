// Stream handles for unit tests, made with no connection: what a client
// stub's stream openings answer with (mocks/<schema path>.client_mock.h).
//
//   EXPECT_CALL(*messages, LatestMessage)
//       .WillOnce(Return(sdk::testing::ReaderOf<common::Msg>({first, second})));
//
// Each behaves as a stream over a connection does: a reader yields its
// messages in order, then its end (again at every later Recv); a write after
// WritesDone fails with FailedPrecondition; destroying the handle early is
// fine. Its header and trailer are empty; its context is a new one.
#pragma once

#include "sdk/config.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "sdk/status.h"
#include "sdk/stream.h"

namespace velkora::sdk::testing {

/// \cond
namespace detail {
using Messages = std::vector<std::unique_ptr<google::protobuf::Message>>;
using Sent = std::function<void(const google::protobuf::Message&)>;
// A stream that yields messages, in order, then ends with end; each message
// sent goes to sent, when set.
Stream ScriptedStream(Messages messages, Status end, Sent sent);

template <class T>
Messages Own(std::vector<T> messages) {
  Messages out;
  out.reserve(messages.size());
  for (T& m : messages) out.push_back(std::make_unique<T>(std::move(m)));
  return out;
}
template <class T>
Sent AppendTo(std::vector<T>* requests) {
  if (requests == nullptr) return nullptr;
  return [requests](const google::protobuf::Message& m) {
    T copy;
    copy.CopyFrom(m);
    requests->push_back(std::move(copy));
  };
}
}  // namespace detail
/// \endcond

/// A reader of a server stream that yields messages, in order, then ends with
/// end (OK: the stream's normal end; an error: the stream ended with it).
template <class T>
StreamReader<T> ReaderOf(std::vector<T> messages, Status end = Status()) {
  return StreamReader<T>(
      detail::ScriptedStream(detail::Own(std::move(messages)), std::move(end), nullptr));
}

/// A writer of a client stream whose Finish gives answer (its value or its
/// error); each request written is added to *requests when given, which must
/// outlive the writer.
template <class Request, class Response>
StreamWriter<Request, Response> WriterOf(StatusOr<Response> answer,
                                         std::vector<Request>* requests = nullptr) {
  std::vector<Response> messages;
  Status end;
  if (answer) {
    messages.push_back(std::move(*answer));
  } else {
    end = std::move(answer).status();
  }
  return StreamWriter<Request, Response>(detail::ScriptedStream(
      detail::Own(std::move(messages)), std::move(end), detail::AppendTo(requests)));
}

/// A reader-writer of a bidirectional stream that yields messages, in order,
/// then ends with end; each request written is added to *requests when given,
/// which must outlive the reader-writer.
template <class Request, class Response>
StreamReaderWriter<Request, Response> ReaderWriterOf(std::vector<Response> messages,
                                                     Status end = Status(),
                                                     std::vector<Request>* requests = nullptr) {
  return StreamReaderWriter<Request, Response>(detail::ScriptedStream(
      detail::Own(std::move(messages)), std::move(end), detail::AppendTo(requests)));
}

}  // namespace velkora::sdk::testing
