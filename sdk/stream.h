// Streams of calls: the platform stream with its general operations, and the
// typed reader of a server-streaming call.
#pragma once

#include "sdk/config.h"

#include <memory>
#include <optional>
#include <utility>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

namespace internal {
class ClientStream;
}  // namespace internal

/// The platform stream of one call, with the general stream operations. A
/// stream is used by one thread at a time. It is released as soon as it ends;
/// a caller that stops reading early ends it by cancelling its context (or by
/// destroying the reader).
class Stream {
 public:
  /// \cond
  explicit Stream(std::unique_ptr<internal::ClientStream> stream);
  /// \endcond
  Stream(Stream&&) noexcept;             ///< Takes over the stream.
  Stream& operator=(Stream&&) noexcept;  ///< Ends this one's stream, takes over other's.
  ~Stream();                             ///< Ends the stream if it has not ended.

  /// Receives the next message into *message: true when one arrived, false at
  /// the end of the stream (the server closed it with OK), or the error with
  /// which the stream ended. A message that cannot be decoded ends the stream
  /// with Internal.
  StatusOr<bool> RecvMsg(google::protobuf::Message* message);
  /// Sends one message; fails once the sending side is closed.
  Status SendMsg(const google::protobuf::Message& message);
  Status CloseSend();  ///< Closes the sending side: no more messages will be sent.
  /// The response header; waits until it has arrived.
  StatusOr<Metadata> Header();
  /// The trailer; complete once the stream has ended.
  Metadata Trailer() const;
  const Context& context() const;  ///< The context the call was started with.

 private:
  std::unique_ptr<internal::ClientStream> stream_;
};

/// Reader of a server-streaming call that yields messages of type T, one per
/// Recv; a generated client's streaming operation returns one.
template <class T>
class StreamReader : public Stream {
 public:
  /// A reader over an open stream.
  explicit StreamReader(Stream&& stream) : Stream(std::move(stream)) {}

  /// The next message, std::nullopt at the end of the stream, or the error with
  /// which the stream ended.
  StatusOr<std::optional<T>> Recv() { return internal::RecvAs<T>(*this); }
};

}  // namespace velkora::sdk
