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

/// Reader of a server-streaming call that yields messages of type T, one per
/// Recv; a generated client's streaming operation returns one. It is also a
/// range of StatusOr<T> (see RecvIterator).
template <class T>
class StreamReader : public Stream {
 public:
  /// A reader over an open stream.
  explicit StreamReader(Stream&& stream) : Stream(std::move(stream)) {}

  /// The next message, std::nullopt at the end of the stream, or the error with
  /// which the stream ended.
  StatusOr<std::optional<T>> Recv() { return internal::RecvAs<T>(*this); }

  /// The first element of the reader's range: receives it.
  RecvIterator<StreamReader> begin() { return RecvIterator<StreamReader>(*this); }
  /// The end of the reader's range.
  std::default_sentinel_t end() { return {}; }
};

}  // namespace velkora::sdk
