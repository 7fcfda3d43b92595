// Stream handles for unit tests, made with no connection: what a client
// stub's stream openings answer with (mocks/<schema path>.client_mock.h).
//
//   EXPECT_CALL(*messages, LatestMessage)
//       .WillOnce(Return(sdk::testing::ReaderOf<common::Msg>({first, second})));
//
//   EXPECT_CALL(*messages, AsyncLatestMessage).WillOnce([](auto&&, auto&&, auto done, auto&&) {
//     done(sdk::testing::AsyncReaderOf<common::Msg>({first, second}));
//   });
//
// Each behaves as a stream over a connection does: a reader yields its
// messages in order, then its end (again at every later Recv); a write after
// WritesDone fails with FailedPrecondition; destroying the handle early is
// fine. A blocking one's header and trailer are empty, and its context is a
// new one. An asynchronous one delivers each outcome on a thread of its own
// (one for the process, in order), never inside the call.
#pragma once

#include "sdk/config.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "sdk/async.h"
#include "sdk/status.h"
#include "sdk/stream.h"

namespace velkora::sdk::testing {

/// \cond
namespace detail {
using Messages = std::vector<std::unique_ptr<google::protobuf::Message>>;
using Sent = std::function<void(const google::protobuf::Message&)>;
using SentBytes = std::function<void(const std::string&)>;
// A stream that yields messages, in order, then ends with end; each message
// sent goes to sent, when set (encoded, for an asynchronous one).
Stream ScriptedStream(Messages messages, Status end, Sent sent);
std::shared_ptr<sdk::internal::AsyncBody> ScriptedAsyncStream(Messages messages, Status end,
                                                              SentBytes sent);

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
template <class T>
SentBytes AppendEncodedTo(std::vector<T>* requests) {
  if (requests == nullptr) return nullptr;
  return [requests](const std::string& payload) {
    T copy;
    copy.ParseFromString(payload);
    requests->push_back(std::move(copy));
  };
}
template <class Response>
Messages AnswerOf(StatusOr<Response>& answer, Status& end) {
  std::vector<Response> messages;
  if (answer) {
    messages.push_back(std::move(*answer));
  } else {
    end = std::move(answer).status();
  }
  return Own(std::move(messages));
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
  Status end;
  detail::Messages messages = detail::AnswerOf(answer, end);
  return StreamWriter<Request, Response>(
      detail::ScriptedStream(std::move(messages), std::move(end), detail::AppendTo(requests)));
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

/// ReaderOf's asynchronous counterpart: an AsyncStreamReader.
template <class T>
AsyncStreamReader<T> AsyncReaderOf(std::vector<T> messages, Status end = Status()) {
  return AsyncStreamReader<T>(
      detail::ScriptedAsyncStream(detail::Own(std::move(messages)), std::move(end), nullptr));
}

/// WriterOf's asynchronous counterpart: an AsyncStreamWriter.
template <class Request, class Response>
AsyncStreamWriter<Request, Response> AsyncWriterOf(StatusOr<Response> answer,
                                                   std::vector<Request>* requests = nullptr) {
  Status end;
  detail::Messages messages = detail::AnswerOf(answer, end);
  return AsyncStreamWriter<Request, Response>(detail::ScriptedAsyncStream(
      std::move(messages), std::move(end), detail::AppendEncodedTo(requests)));
}

/// ReaderWriterOf's asynchronous counterpart: an AsyncStreamReaderWriter.
template <class Request, class Response>
AsyncStreamReaderWriter<Request, Response> AsyncReaderWriterOf(
    std::vector<Response> messages, Status end = Status(), std::vector<Request>* requests = nullptr) {
  return AsyncStreamReaderWriter<Request, Response>(detail::ScriptedAsyncStream(
      detail::Own(std::move(messages)), std::move(end), detail::AppendEncodedTo(requests)));
}

}  // namespace velkora::sdk::testing
