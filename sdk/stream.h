// Streams of calls: the platform stream with its general operations, the
// typed reader of a server-streaming call, and the iterator that makes a
// reader a range.
#pragma once

#include "sdk/config.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

/// \cond
namespace internal {
// What a Stream runs on: a call over a connection, or a stream a test made
// (sdk/testing/streams.h). Stream's operations are its own, as documented
// there.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual StatusOr<bool> RecvMsg(google::protobuf::Message* message) = 0;
  virtual Status SendMsg(const google::protobuf::Message& message) = 0;
  virtual Status CloseSend() = 0;
  virtual StatusOr<Metadata> Header() = 0;
  virtual Metadata Trailer() const = 0;
  virtual const Context& context() const = 0;
};
}  // namespace internal
/// \endcond

/// The platform stream of one call, with the general stream operations. A
/// stream is used by one thread at a time. It is released as soon as it ends;
/// a caller that stops reading early ends it by cancelling its context (or by
/// destroying the reader).
class Stream {
 public:
  /// \cond
  explicit Stream(std::unique_ptr<internal::StreamBody> stream);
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
  std::unique_ptr<internal::StreamBody> stream_;
};

/// \cond
namespace internal {
// What one Recv gave, as an element of a reader's range: the message or the
// error, or nothing at the end of the stream.
template <class Got>
struct RecvElement;
template <class T>
struct RecvElement<StatusOr<std::optional<T>>> {
  using type = StatusOr<T>;
  static std::optional<type> From(StatusOr<std::optional<T>>&& got) {
    if (!got) return type(std::move(got).status());
    if (!got->has_value()) return std::nullopt;
    return type(std::move(**got));
  }
};
template <class M>
struct RecvElement<StatusOr<std::unique_ptr<M>>> {
  using type = StatusOr<std::unique_ptr<M>>;
  static std::optional<type> From(type&& got) {
    if (got && *got == nullptr) return std::nullopt;
    return std::move(got);
  }
};
}  // namespace internal
/// \endcond

/// The iterator of a reader's range: each element is what one Recv gave, a
/// StatusOr of the message; a stream that ended with an error has that error
/// as its last element, one that ended with OK has no element for its end.
/// It compares equal to std::default_sentinel once the stream has ended.
/// Incrementing it receives the next message, so it is an input iterator:
/// one pass, move-only, an element valid until the next increment.
///
///     for (sdk::StatusOr<common::Msg>& msg : *reader) {
///       if (!msg) return msg.status();  // the stream ended with this error
///       Show(*msg);
///     }
///
/// A second loop over the same reader starts where the first stopped: after
/// the end it yields nothing more (or the same error again).
template <class Reader>
class RecvIterator {
  using Element = internal::RecvElement<decltype(std::declval<Reader&>().Recv())>;

 public:
  using value_type = typename Element::type;  ///< StatusOr of the message.
  using difference_type = std::ptrdiff_t;     ///< As input iterators have.
  using iterator_concept = std::input_iterator_tag;  ///< One pass.

  RecvIterator() = default;  ///< An iterator at the end.
  /// Receives the first element of reader.
  explicit RecvIterator(Reader& reader) : reader_(&reader) { Next(); }
  RecvIterator(RecvIterator&&) noexcept = default;             ///< Takes over the position.
  RecvIterator& operator=(RecvIterator&&) noexcept = default;  ///< Takes over the position.

  /// The current element; it may be moved from.
  value_type& operator*() const { return *current_; }
  /// The current element's members.
  value_type* operator->() const { return &*current_; }
  /// Receives the next element; after an error, goes to the end.
  RecvIterator& operator++() {
    Next();
    return *this;
  }
  void operator++(int) { Next(); }  ///< As ++it.

  /// At the end of the stream.
  friend bool operator==(const RecvIterator& it, std::default_sentinel_t) {
    return !it.current_.has_value();
  }

 private:
  void Next() {
    if (current_.has_value() && !current_->ok()) {
      current_.reset();  // the error was the last element
      return;
    }
    current_ = Element::From(reader_->Recv());
  }

  Reader* reader_ = nullptr;
  mutable std::optional<value_type> current_;  // the element, empty at the end
};

/// \cond
namespace internal {
// The end of a client-streaming call: closes the sending side if still open,
// receives the one answer into *answer and then the end of the call.
Status FinishClientStream(Stream& stream, google::protobuf::Message* answer);

// Where a received message waits: a T of the typed clients, or (DynamicHolder)
// a new message of a prototype's type for the calls by path. get() is the
// message to fill, take() what is handed on.
template <class T>
struct Holder {
  T message;
  google::protobuf::Message* get() { return &message; }
  T take() { return std::move(message); }
};
struct DynamicHolder {
  explicit DynamicHolder(const google::protobuf::Message& prototype) : message(prototype.New()) {}
  std::unique_ptr<google::protobuf::Message> message;
  google::protobuf::Message* get() { return message.get(); }
  std::unique_ptr<google::protobuf::Message> take() { return std::move(message); }
};

// What a stream handle receives, and how it makes room for it: messages of
// type T, or for T = google::protobuf::Message new messages of a prototype's
// type (the calls by path). Received is one Recv's message, empty (nullopt or
// nullptr) at the end; Answer a client stream's one answer.
template <class T>
struct MessageOf {
  using Received = std::optional<T>;
  using Answer = T;
  Holder<T> Make() const { return {}; }
};
template <>
struct MessageOf<google::protobuf::Message> {
  using Received = std::unique_ptr<google::protobuf::Message>;
  using Answer = std::unique_ptr<google::protobuf::Message>;
  explicit MessageOf(const google::protobuf::Message& prototype) : prototype(&prototype) {}
  DynamicHolder Make() const { return DynamicHolder(*prototype); }
  const google::protobuf::Message* prototype;  // outlives the handle
};

// The next message of stream as kind receives it: empty at the end of the
// stream, or the error with which it ended.
template <class T>
StatusOr<typename MessageOf<T>::Received> RecvInto(Stream& stream, const MessageOf<T>& kind) {
  using Received = typename MessageOf<T>::Received;
  auto holder = kind.Make();
  auto got = stream.RecvMsg(holder.get());
  if (!got) return std::move(got).status();
  if (!*got) return Received();
  return Received(holder.take());
}
}  // namespace internal
/// \endcond

/// Reader of a server-streaming call that yields messages of type T, one per
/// Recv: a generated client's streaming operation returns one. With T =
/// google::protobuf::Message (MessageReader, sdk/generic.h) it reads a call by
/// path, each message a new one of the prototype's type. It is also a range of
/// what Recv gives, as StatusOr elements (see RecvIterator).
template <class T>
class StreamReader : public Stream {
 public:
  /// The message type; google::protobuf::Message for a call by path.
  using message_type = T;
  /// What one Recv yields: std::optional<T>, or for a call by path a
  /// std::unique_ptr to the message; empty at the end of the stream.
  using Received = typename internal::MessageOf<T>::Received;

  /// \cond
  explicit StreamReader(Stream&& stream, internal::MessageOf<T> kind = {})
      : Stream(std::move(stream)), kind_(std::move(kind)) {}
  /// \endcond

  /// The next message, empty (std::nullopt, or nullptr for a call by path) at
  /// the end of the stream (the server closed it with OK), or the error with
  /// which the stream ended; once ended, every Recv gives that end again.
  StatusOr<Received> Recv() { return internal::RecvInto<T>(*this, kind_); }

  /// The first element of the reader's range: receives it.
  RecvIterator<StreamReader> begin() { return RecvIterator<StreamReader>(*this); }
  /// The end of the reader's range.
  std::default_sentinel_t end() { return {}; }

 protected:
  /// \cond
  internal::MessageOf<T> kind_;
  /// \endcond
};

/// Reader-writer of a bidirectional call with requests of type Request and
/// answers of type Response (MessageReaderWriter for calls by path): Recv and
/// the range as StreamReader's. Reading and writing may run on two threads at
/// once (each side one thread at a time).
template <class Request, class Response>
class StreamReaderWriter : public StreamReader<Response> {
 public:
  using StreamReader<Response>::StreamReader;

  /// Sends one request (refusing invalid UTF-8 with Internal, before anything
  /// is sent); returns once gRPC has taken it, so a writer faster than the
  /// server waits. Fails once the call has ended: Recv then gives its status.
  Status Write(const Request& request) { return this->SendMsg(request); }
  /// No more requests.
  Status WritesDone() { return this->CloseSend(); }
};

/// Writer of a client-streaming call with requests of type Request and one
/// answer of type Response (MessageWriter for calls by path, whose answer is
/// a new message of the prototype's type): Write sends the requests one at a
/// time, Finish closes the sending side and waits for the answer. One thread
/// at a time.
template <class Request, class Response>
class StreamWriter {
 public:
  /// The answer Finish gives: a Response, or for a call by path a
  /// std::unique_ptr to the message.
  using Answer = typename internal::MessageOf<Response>::Answer;

  /// \cond
  explicit StreamWriter(Stream&& stream, internal::MessageOf<Response> kind = {})
      : stream_(std::move(stream)), kind_(std::move(kind)) {}
  /// \endcond

  /// As StreamReaderWriter::Write; once it fails, Finish gives the call's status.
  Status Write(const Request& request) { return stream_.SendMsg(request); }
  /// No more requests; Finish then waits for the answer.
  Status WritesDone() { return stream_.CloseSend(); }
  /// Closes the sending side if still open, then the answer or the error with
  /// which the call ended.
  StatusOr<Answer> Finish() {
    auto holder = kind_.Make();
    Status status = internal::FinishClientStream(stream_, holder.get());
    if (!status.ok()) return status;
    return holder.take();
  }

  /// The response header (waits for it).
  StatusOr<Metadata> Header() { return stream_.Header(); }
  /// The response trailer, once the call has ended.
  Metadata Trailer() const { return stream_.Trailer(); }
  /// The call's context.
  const Context& context() const { return stream_.context(); }

 private:
  Stream stream_;
  internal::MessageOf<Response> kind_;
};

}  // namespace velkora::sdk
