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

class MessageWriter;

/// Reader of a server-streaming call opened by CallServerStream: each Recv
/// yields a new message of the prototype's type. It is also a range of
/// StatusOr<std::unique_ptr<google::protobuf::Message>> (see RecvIterator).
class MessageReader : public Stream {
 public:
  /// \cond
  MessageReader(Stream&& stream, std::unique_ptr<const std::string> method,
                const google::protobuf::Message& prototype);
  /// \endcond

  /// The next message, nullptr at the end of the stream (the server closed it
  /// with OK), or the error with which the stream ended.
  StatusOr<std::unique_ptr<google::protobuf::Message>> Recv();

  /// The first element of the reader's range: receives it.
  RecvIterator<MessageReader> begin();
  /// The end of the reader's range.
  std::default_sentinel_t end() { return {}; }

 private:
  friend class MessageWriter;  // its answer is a message of prototype_'s type

  std::unique_ptr<const std::string> method_;  ///< the platform keeps a pointer to it
  const google::protobuf::Message* prototype_;
};

inline RecvIterator<MessageReader> MessageReader::begin() {
  return RecvIterator<MessageReader>(*this);
}
static_assert(std::input_iterator<RecvIterator<MessageReader>>);
static_assert(std::sentinel_for<std::default_sentinel_t, RecvIterator<MessageReader>>);

/// Opens a server-streaming call: starts the stream, sends the one request and
/// closes the sending side; no answer has been read when it returns.
StatusOr<std::unique_ptr<MessageReader>> CallServerStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& request,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// Reader-writer of a bidirectional call opened by CallBidiStream: Write sends
/// one request, WritesDone closes the sending side, Recv yields the answers
/// as for a server stream. Reading and writing may run on two threads at once
/// (each side one thread at a time).
class MessageReaderWriter : public MessageReader {
 public:
  using MessageReader::MessageReader;

  /// Sends one request (refusing invalid UTF-8 with Internal, before anything
  /// is sent); returns once gRPC has taken it, so a writer faster than the
  /// server waits. Fails once the call has ended: Recv then gives its status.
  Status Write(const google::protobuf::Message& request) { return SendMsg(request); }
  /// No more requests.
  Status WritesDone() { return CloseSend(); }
};

/// Opens a bidirectional call: starts the stream and sends nothing yet.
StatusOr<std::unique_ptr<MessageReaderWriter>> CallBidiStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

/// Writer of a client-streaming call opened by CallClientStream: Write sends
/// the requests one at a time, Finish closes the sending side and waits for
/// the one answer. One thread at a time.
class MessageWriter {
 public:
  /// Takes over an opened stream (CallClientStream makes writers).
  explicit MessageWriter(std::unique_ptr<MessageReader> stream) : stream_(std::move(stream)) {}

  /// As MessageReaderWriter::Write; once it fails, Finish gives the call's status.
  Status Write(const google::protobuf::Message& request) { return stream_->SendMsg(request); }
  /// No more requests; Finish then waits for the answer.
  Status WritesDone() { return stream_->CloseSend(); }
  /// Closes the sending side if still open, then the answer (a new message of
  /// the prototype's type) or the error with which the call ended.
  StatusOr<std::unique_ptr<google::protobuf::Message>> Finish();

  /// The response header (waits for it), the trailer (once the call ended),
  /// the call's context.
  StatusOr<Metadata> Header() { return stream_->Header(); }
  /// The response trailer, once the call has ended.
  Metadata Trailer() const { return stream_->Trailer(); }
  /// The call's context.
  const Context& context() const { return stream_->context(); }

 private:
  std::unique_ptr<MessageReader> stream_;
};

/// Opens a client-streaming call: starts the stream and sends nothing yet.
StatusOr<std::unique_ptr<MessageWriter>> CallClientStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

namespace internal {
// The end of a client-streaming call: closes the sending side if still open,
// receives the one answer into *answer and then the end of the call.
Status FinishClientStream(Stream& stream, google::protobuf::Message* answer);
}  // namespace internal

/// Writer of a client-streaming call with requests of type Request and one
/// answer of type Response: MessageWriter's typed form, which a generated
/// client's client-streaming operation returns. One thread at a time.
template <class Request, class Response>
class StreamWriter {
 public:
  /// A writer over an opened stream.
  explicit StreamWriter(Stream&& stream) : stream_(std::move(stream)) {}

  /// As MessageWriter::Write; once it fails, Finish gives the call's status.
  Status Write(const Request& request) { return stream_.SendMsg(request); }
  /// No more requests; Finish then waits for the answer.
  Status WritesDone() { return stream_.CloseSend(); }
  /// Closes the sending side if still open, then the answer or the error with
  /// which the call ended.
  StatusOr<Response> Finish() {
    Response answer;
    Status status = internal::FinishClientStream(stream_, &answer);
    if (!status.ok()) return status;
    return answer;
  }

  /// The response header (waits for it).
  StatusOr<Metadata> Header() { return stream_.Header(); }
  /// The response trailer, once the call has ended.
  Metadata Trailer() const { return stream_.Trailer(); }
  /// The call's context.
  const Context& context() const { return stream_.context(); }

 private:
  Stream stream_;
};

/// Reader-writer of a bidirectional call with requests of type Request and
/// answers of type Response: MessageReaderWriter's typed form, which a
/// generated client's bidirectional operation returns. Recv yields the
/// answers as StreamReader does; reading and writing may run on two threads
/// at once (each side one thread at a time).
template <class Request, class Response>
class StreamReaderWriter : public StreamReader<Response> {
 public:
  using StreamReader<Response>::StreamReader;

  /// As MessageReaderWriter::Write.
  Status Write(const Request& request) { return this->SendMsg(request); }
  /// No more requests.
  Status WritesDone() { return this->CloseSend(); }
};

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

/// Reader of a stream opened by AsyncCallServerStream: each Recv yields a new
/// message of the prototype's type, nullptr at the end of the stream (the
/// server closed it with OK), or the error with which it ended. Destroying it
/// ends the stream; one Recv at a time.
class AsyncMessageReader {
 public:
  /// \cond
  AsyncMessageReader(std::shared_ptr<internal::AsyncStream> stream,
                     const google::protobuf::Message& prototype)
      : stream_(std::move(stream)), prototype_(&prototype) {}
  /// \endcond
  AsyncMessageReader(AsyncMessageReader&&) noexcept = default;  ///< Takes over the stream.
  /// Ends this reader's stream and takes over other's.
  AsyncMessageReader& operator=(AsyncMessageReader&&) noexcept = default;

  /// The next message, nullptr at the end, or the error, to token; a second
  /// Recv while one is pending fails with FailedPrecondition.
  template <class Token>
  auto Recv(Token&& token) {
    return internal::AsyncRecvInto<std::unique_ptr<google::protobuf::Message>>(
        stream_.get(), [prototype = prototype_] { return internal::DynamicHolder(*prototype); },
        std::forward<Token>(token));
  }

 protected:
  /// \cond
  internal::StreamHandle stream_;
  const google::protobuf::Message* prototype_;
  /// \endcond
};

/// CallServerStream without blocking: the outcome is the open reader, or the
/// error that kept the stream from opening.
template <class Token>
auto AsyncCallServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                           const google::protobuf::Message& request,
                           const google::protobuf::Message& response_prototype, Token&& token,
                           const CallOptions& options = {}) {
  return internal::AsyncOpen<AsyncMessageReader>(
      internal::PrepareStream(conn, ctx, method, request, options),
      [prototype = &response_prototype](std::shared_ptr<internal::AsyncStream> stream) {
        return AsyncMessageReader(std::move(stream), *prototype);
      },
      std::forward<Token>(token));
}

/// Reader-writer of a stream opened by AsyncCallBidiStream: Recv as for
/// AsyncMessageReader, and Write and WritesDone as for AsyncMessageWriter;
/// a Recv and a Write may be pending at once. Destroying it ends the stream.
class AsyncMessageReaderWriter : public AsyncMessageReader {
 public:
  using AsyncMessageReader::AsyncMessageReader;

  /// Sends one request (encoded at once, so request need not outlive the
  /// call; invalid UTF-8 fails with Internal and sends nothing). The outcome
  /// (StatusOr<void>) comes once gRPC has taken the message, so a writer that
  /// waits for it before the next Write is held back by a slow server. One
  /// Write or WritesDone at a time; fails once the call has ended (Recv then
  /// gives its status).
  template <class Token>
  auto Write(const google::protobuf::Message& request, Token&& token) {
    return internal::AsyncWrite(stream_.get(), request, std::forward<Token>(token));
  }
  /// No more requests (StatusOr<void>).
  template <class Token>
  auto WritesDone(Token&& token) {
    return internal::AsyncWritesDone(stream_.get(), std::forward<Token>(token));
  }
};

/// Writer of a stream opened by AsyncCallClientStream: Write and WritesDone
/// as for AsyncMessageReaderWriter, then Finish for the one answer.
/// Destroying it ends the call.
class AsyncMessageWriter : private AsyncMessageReaderWriter {
 public:
  using AsyncMessageReaderWriter::AsyncMessageReaderWriter;
  using AsyncMessageReaderWriter::Write;
  using AsyncMessageReaderWriter::WritesDone;

  /// Closes the sending side if still open, then the answer (a new message of
  /// the prototype's type) or the error with which the call ended. Not while
  /// a Write is pending (FailedPrecondition).
  template <class Token>
  auto Finish(Token&& token) {
    return internal::AsyncAnswerInto<std::unique_ptr<google::protobuf::Message>>(
        stream_.get(), internal::DynamicHolder(*prototype_), std::forward<Token>(token));
  }
};

namespace internal {
// Opens a stream whose requests the caller writes, as a Handle.
template <class Handle, class Token>
auto AsyncOpenWritable(const Conn& conn, const Context& ctx, std::string_view method,
                       const google::protobuf::Message& response_prototype, Token&& token,
                       const CallOptions& options, bool bidi) {
  return AsyncOpen<Handle>(
      PrepareWritableStream(conn, ctx, method, options, bidi),
      [prototype = &response_prototype](std::shared_ptr<AsyncStream> stream) {
        return Handle(std::move(stream), *prototype);
      },
      std::forward<Token>(token));
}
}  // namespace internal

/// CallClientStream without blocking: the outcome is the open writer, or the
/// error that kept the call from opening. response_prototype must outlive it.
template <class Token>
auto AsyncCallClientStream(const Conn& conn, const Context& ctx, std::string_view method,
                           const google::protobuf::Message& response_prototype, Token&& token,
                           const CallOptions& options = {}) {
  return internal::AsyncOpenWritable<AsyncMessageWriter>(
      conn, ctx, method, response_prototype, std::forward<Token>(token), options, false);
}

/// CallBidiStream without blocking: the outcome is the open reader-writer, or
/// the error that kept the stream from opening.
template <class Token>
auto AsyncCallBidiStream(const Conn& conn, const Context& ctx, std::string_view method,
                         const google::protobuf::Message& response_prototype, Token&& token,
                         const CallOptions& options = {}) {
  return internal::AsyncOpenWritable<AsyncMessageReaderWriter>(
      conn, ctx, method, response_prototype, std::forward<Token>(token), options, true);
}

/// A method of the process-wide registry by its full name
/// ("velkora.apis.common.BoxService.QueryInfo") or its method path, with or
/// without the leading slash ("/velkora.apis.common.BoxService/QueryInfo").
/// NotFound if no registered schema declares it.
StatusOr<const google::protobuf::MethodDescriptor*> FindMethod(std::string_view name);

/// "/" + service full name + "/" + method name.
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

}  // namespace velkora::sdk
