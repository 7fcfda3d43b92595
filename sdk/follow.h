// Followers: server streams that outlive gateway restarts.
//
// A follower opens a server stream and hands each message to the
// application; when the stream ends with one of the codes it re-opens on
// (by default Unavailable, and Cancelled from a gateway going down), it opens
// it again as soon as the gateway is back and says so, so the application can
// re-read what it may have missed while the stream was down:
//
//   sdk::Status end = gateway.Message.FollowLatestMessage(ctx, {}, {
//       .opened = [&](const sdk::StreamOpened& o) { if (o.opens > 1) ReloadInbox(); },
//       .message = [&](const common::Msg& msg) { Show(msg); }});
//
// It ends with the context's error when the application cancels the context
// or its deadline passes (or an opt::Timeout among the options, which bounds
// the whole follower), with Unavailable ("connection closed") on Close, with
// OK when the gateway ends the stream with OK, and with any other error as it
// came. Behind a proxy, a gateway that goes away mid-stream may reach the
// application as another code: nginx resets the stream, "Internal: Received
// RST_STREAM with error code 2"; add that code to reopen_on. The follower is
// its own retry: a retry option among the options is not used. The next message is read only once the handler has returned.
// Every stream is opened with WaitForReady (an open waits for the gateway
// instead of failing at once); a stream that fails within a second of
// opening without a message is opened again after a pause that grows to 2 s.
//
// Each generated client has, per server-streaming method NAME, FollowNAME
// (blocking) and AsyncFollowNAME(ctx, request, follower, token) for the
// completion tokens of sdk/async.h (outcome StatusOr<void>; the handlers then
// run on a completion thread). FollowServerStream and AsyncFollowServerStream
// follow any method by path.
#pragma once

#include "sdk/config.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

#include "sdk/async.h"
#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

/// Told to the application each time the stream has been (re)opened.
struct StreamOpened {
  int opens = 1;         ///< 1 at the first open, then 2, 3, ... at each re-open
  Status previous_end;   ///< why the previous stream ended; OK at the first open
};

/// A set of status codes, as a plain value (bits; no allocation).
class CodeSet {
 public:
  constexpr CodeSet() = default;  ///< The empty set.
  /// The set of these codes.
  constexpr CodeSet(std::initializer_list<StatusCode> codes) {
    for (StatusCode code : codes) Add(code);
  }
  /// Adds code (codes beyond the 17 gRPC codes are never members).
  constexpr CodeSet& Add(StatusCode code) {
    if (InRange(code)) bits_ |= Bit(code);
    return *this;
  }
  /// Whether code is in the set.
  constexpr bool contains(StatusCode code) const { return InRange(code) && (bits_ & Bit(code)) != 0; }

 private:
  static constexpr bool InRange(StatusCode code) {
    return static_cast<int>(code) >= 0 && static_cast<int>(code) < 32;
  }
  static constexpr std::uint32_t Bit(StatusCode code) {
    return std::uint32_t{1} << static_cast<int>(code);
  }
  std::uint32_t bits_ = 0;
};

/// The codes a follower re-opens on unless told otherwise: Unavailable, and
/// Cancelled (the application's own cancellation ends a follower whatever
/// the codes).
constexpr CodeSet DefaultReopenCodes() { return {StatusCode::UNAVAILABLE, StatusCode::CANCELLED}; }

/// The application's side of a follower of messages of type T. Both handlers
/// are optional.
template <class T>
struct Follower {
  std::function<void(const StreamOpened&)> opened;  ///< at every (re)open
  std::function<void(const T&)> message;  ///< each message; the next is read once it returns
  /// The codes of a stream's end (or of a failed open) on which the stream is
  /// opened again; any other code ends the follower.
  CodeSet reopen_on = DefaultReopenCodes();
};

namespace internal {

// The request, kept for every re-open.
inline std::shared_ptr<const google::protobuf::Message> CopyOf(const google::protobuf::Message& m) {
  std::shared_ptr<google::protobuf::Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

using FollowOpened = std::function<void(const StreamOpened&)>;
using FollowMessage = std::function<void(const google::protobuf::Message&)>;

// The follower over messages of scratch's type, received into scratch.
Status FollowStream(const Conn& conn, const Context& ctx, std::string_view method,
                    const google::protobuf::Message& request, const CallOptions& options,
                    google::protobuf::Message& scratch, const FollowOpened& opened,
                    const FollowMessage& message, CodeSet reopen_on);
void StartFollow(const Conn& conn, const Context& ctx, std::string_view method,
                 const google::protobuf::Message& request, const CallOptions& options,
                 std::unique_ptr<google::protobuf::Message> scratch, FollowOpened opened,
                 FollowMessage message, CodeSet reopen_on,
                 Completion<void> done);

template <class T>
FollowMessage TypedHandler(std::function<void(const T&)> handler) {
  if (!handler) return nullptr;
  return [handler = std::move(handler)](const google::protobuf::Message& m) {
    handler(static_cast<const T&>(m));
  };
}

template <class T>
Status Follow(const Conn& conn, const Context& ctx, std::string_view method,
              const google::protobuf::Message& request, const Follower<T>& follower,
              const CallOptions& options) {
  T scratch;
  return FollowStream(conn, ctx, method, request, options, scratch, follower.opened,
                      TypedHandler<T>(follower.message), follower.reopen_on);
}

template <class T, class Token>
auto AsyncFollow(const Conn& conn, const Context& ctx, std::string_view method,
                 const google::protobuf::Message& request, Follower<T> follower, Token&& token,
                 const CallOptions& options) {
  auto copy = internal::CopyOf(request);
  return AsyncInitiate<void>(
      std::forward<Token>(token),
      [conn, ctx, method = std::string(method), copy, follower = std::move(follower),
       options](Completion<void> done) mutable {
        StartFollow(conn, ctx, method, *copy, options, std::make_unique<T>(),
                    std::move(follower.opened), TypedHandler<T>(std::move(follower.message)),
                    follower.reopen_on, std::move(done));
      });
}

}  // namespace internal

/// Follows the server stream of a full method path; each message is of
/// response_prototype's type.
Status FollowServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                          const google::protobuf::Message& request,
                          const google::protobuf::Message& response_prototype,
                          const Follower<google::protobuf::Message>& follower,
                          const CallOptions& options = {});

/// FollowServerStream without blocking; response_prototype must outlive it.
template <class Token>
auto AsyncFollowServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                             const google::protobuf::Message& request,
                             const google::protobuf::Message& response_prototype,
                             Follower<google::protobuf::Message> follower, Token&& token,
                             const CallOptions& options = {}) {
  auto copy = internal::CopyOf(request);
  return AsyncInitiate<void>(
      std::forward<Token>(token),
      [conn, ctx, method = std::string(method), copy, prototype = &response_prototype,
       follower = std::move(follower), options](Completion<void> done) mutable {
        internal::StartFollow(conn, ctx, method, *copy, options,
                              std::unique_ptr<google::protobuf::Message>(prototype->New()),
                              std::move(follower.opened), std::move(follower.message),
                              follower.reopen_on, std::move(done));
      });
}

}  // namespace velkora::sdk
