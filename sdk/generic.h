// Calls by full method path with any registered message type, for programs
// that dispatch by name. These are the calls the typed service clients make:
// same connection, call context, call options, Close, UTF-8 and size rules.
#pragma once

#include "sdk/config.h"

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "sdk/async.h"
#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/json.h"  // Prototype
#include "sdk/status.h"
#include "sdk/stream.h"

namespace velkora::sdk {

/// A unary call on a full method path ("/velkora.apis.common.BoxService/QueryInfo"):
/// the answer is decoded into *response, which is cleared on any error. A
/// request with invalid UTF-8 fails with Internal before anything is sent.
Status InvokeUnary(const Conn& conn, const Context& ctx, std::string_view method,
                   const google::protobuf::Message& request,
                   google::protobuf::Message* response, const CallOptions& options = {});

/// The same, answering with a new message of response_prototype's type.
StatusOr<std::unique_ptr<google::protobuf::Message>> CallUnary(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& request,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// The handles of streams by path: those of the typed clients (sdk/stream.h)
/// over google::protobuf::Message. Each message received, and a client
/// stream's answer, is a new message of the response prototype's type, which
/// must outlive the handle.
using MessageReader = StreamReader<google::protobuf::Message>;
/// Reader-writer of a bidirectional call by path.
using MessageReaderWriter = StreamReaderWriter<google::protobuf::Message, google::protobuf::Message>;
/// Writer of a client-streaming call by path.
using MessageWriter = StreamWriter<google::protobuf::Message, google::protobuf::Message>;
static_assert(std::input_iterator<RecvIterator<MessageReader>>);
static_assert(std::sentinel_for<std::default_sentinel_t, RecvIterator<MessageReader>>);

/// Opens a server-streaming call: starts the stream, sends the one request and
/// closes the sending side; no answer has been read when it returns.
StatusOr<MessageReader> CallServerStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& request,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// Opens a bidirectional call: starts the stream and sends nothing yet.
StatusOr<MessageReaderWriter> CallBidiStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// Opens a client-streaming call: starts the stream and sends nothing yet.
StatusOr<MessageWriter> CallClientStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// Non-blocking forms (see sdk/async.h for tokens, threads and lifetimes).

/// InvokeUnary without blocking: the outcome is OK once *response holds the
/// answer, or the error. *response must live until the completion has run.
template <class Token>
auto AsyncInvokeUnary(const Conn& conn, const Context& ctx, std::string_view method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* response, Token&& token,
                      const CallOptions& options = {}) {
  return AsyncInitiate<void>(
      std::forward<Token>(token),
      [call = internal::PrepareUnary(conn, ctx, method, request, options),
       response](Completion<void> done) mutable {
        internal::StartUnary(std::move(call), response, internal::OnStatus(std::move(done)));
      });
}

/// CallUnary without blocking: the outcome is a new message of
/// response_prototype's type (which must outlive the call), or the error.
template <class Token>
auto AsyncCallUnary(const Conn& conn, const Context& ctx, std::string_view method,
                    const google::protobuf::Message& request,
                    const google::protobuf::Message& response_prototype, Token&& token,
                    const CallOptions& options = {}) {
  return internal::AsyncUnaryInto<std::unique_ptr<google::protobuf::Message>>(
      internal::PrepareUnary(conn, ctx, method, request, options),
      internal::DynamicHolder(response_prototype), std::forward<Token>(token));
}

/// The asynchronous handles of streams by path: those of the typed clients
/// (sdk/async.h) over google::protobuf::Message, each message received a new
/// one of the response prototype's type (which must outlive the handle).
using AsyncMessageReader = AsyncStreamReader<google::protobuf::Message>;
/// Reader-writer of a bidirectional call by path, without blocking.
using AsyncMessageReaderWriter =
    AsyncStreamReaderWriter<google::protobuf::Message, google::protobuf::Message>;
/// Writer of a client-streaming call by path, without blocking.
using AsyncMessageWriter = AsyncStreamWriter<google::protobuf::Message, google::protobuf::Message>;

/// CallServerStream without blocking: the outcome is the open reader, or the
/// error that kept the stream from opening.
template <class Token>
auto AsyncCallServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                           const google::protobuf::Message& request,
                           const google::protobuf::Message& response_prototype, Token&& token,
                           const CallOptions& options = {}) {
  return internal::AsyncOpenAs<AsyncMessageReader>(
      internal::PrepareStream(conn, ctx, method, request, options),
      internal::MessageOf<google::protobuf::Message>(response_prototype),
      std::forward<Token>(token));
}

/// CallClientStream without blocking: the outcome is the open writer, or the
/// error that kept the call from opening.
template <class Token>
auto AsyncCallClientStream(const Conn& conn, const Context& ctx, std::string_view method,
                           const google::protobuf::Message& response_prototype, Token&& token,
                           const CallOptions& options = {}) {
  return internal::AsyncOpenAs<AsyncMessageWriter>(
      internal::PrepareWritableStream(conn, ctx, method, options, false),
      internal::MessageOf<google::protobuf::Message>(response_prototype),
      std::forward<Token>(token));
}

/// CallBidiStream without blocking: the outcome is the open reader-writer, or
/// the error that kept the stream from opening.
template <class Token>
auto AsyncCallBidiStream(const Conn& conn, const Context& ctx, std::string_view method,
                         const google::protobuf::Message& response_prototype, Token&& token,
                         const CallOptions& options = {}) {
  return internal::AsyncOpenAs<AsyncMessageReaderWriter>(
      internal::PrepareWritableStream(conn, ctx, method, options, true),
      internal::MessageOf<google::protobuf::Message>(response_prototype),
      std::forward<Token>(token));
}

/// A method of the process-wide registry by its full name
/// ("velkora.apis.common.BoxService.QueryInfo") or its method path, with or
/// without the leading slash ("/velkora.apis.common.BoxService/QueryInfo").
/// NotFound if no registered schema declares it.
StatusOr<const google::protobuf::MethodDescriptor*> FindMethod(std::string_view name);

/// "/" + service full name + "/" + method name.
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

}  // namespace velkora::sdk
