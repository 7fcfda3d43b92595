// Per-call settings. Every client operation (blocking or not; unary or any
// kind of stream) takes a list of them and applies them to its call
// unchanged, in order.
//
// Each option is a typed value (sdk::opt), built directly or by the functions
// below; a call's list may mix both forms:
//
//   sdk::CallOptions options = {sdk::opt::Timeout{5s}, sdk::WithMetadata("x-trace", "abc"),
//                               sdk::RetryPolicy{.max_attempts = 3}};
//   auto info = gateway.Box.QueryInfo(ctx, {}, options);
#pragma once

#include "sdk/config.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <grpc/compression.h>

namespace grpc {
class ClientContext;
}

namespace velkora::sdk {

/// Metadata entries (header or trailer): keys in lower case, a key may repeat.
using Metadata = std::multimap<std::string, std::string>;

/// How a call that ends with Unavailable is sent again (sdk/retry.h tells
/// when): at most max_attempts attempts, the pause before each further one
/// growing from initial_backoff by multiplier up to max_backoff, each varied
/// at random by up to 20 % either way. One policy value serves every kind of
/// call: blocking and asynchronous unary calls, and stream openings.
struct RetryPolicy {
  int max_attempts = 5;  ///< the first one included
  std::chrono::milliseconds initial_backoff{100};  ///< the pause before the second attempt
  double multiplier = 2.0;                         ///< the growth of each further pause
  std::chrono::milliseconds max_backoff{5000};     ///< the longest pause
  /// Whether a call of this full method path may be sent twice (the gateway
  /// may have acted on an attempt whose answer was lost). Empty: every call
  /// that carries the policy is. A method it refuses is sent once, as
  /// without the option. MethodsIn builds one from a list of paths.
  std::function<bool(std::string_view method)> idempotent;
};

/// An idempotent predicate (RetryPolicy::idempotent) that accepts exactly
/// these full method paths ("/velkora.apis.common.BoxService/QueryInfo").
std::function<bool(std::string_view)> MethodsIn(std::vector<std::string> methods);

/// The typed call options. Each is a CallOption as it stands.
namespace opt {

/// Adds a request metadata entry (the key must be lower case).
struct MetadataEntry {
  std::string key;    ///< Lower case.
  std::string value;  ///< Its value.
};
/// Queue the call while the channel is in transient failure instead of
/// failing at once with Unavailable (or, with false, fail at once).
struct WaitForReady {
  bool wait = true;  ///< Whether to wait.
};
/// Bounds the call: it ends with DeadlineExceeded once this much time has
/// elapsed from its start, all its attempts and pauses included (a stream:
/// its whole life; a follower: all of it). The context's deadline still
/// holds; the earlier one ends the call.
struct Timeout {
  std::chrono::nanoseconds value;  ///< How long the call may take.
};
/// Compresses the request with the given algorithm.
struct Compression {
  grpc_compression_algorithm algorithm;  ///< gRPC's algorithm.
};
/// Copies the response header metadata to *out when the call ends.
struct Header {
  Metadata* out;  ///< Where the header goes; null: nowhere.
};
/// Copies the response trailer metadata to *out when the call ends.
struct Trailer {
  Metadata* out;  ///< Where the trailer goes; null: nowhere.
};
/// Copies the peer's address (for example "unix:/vlkapp/run/sys/vlk-apis.socket")
/// to *out when the call ends.
struct Peer {
  std::string* out;  ///< Where the address goes; null: nowhere.
};
/// Sends the call again under policy when it ends with Unavailable
/// (sdk/retry.h); *attempts, when given, receives the number of attempts
/// made once the call has ended (a stream: once it has opened, or failed to).
struct Retry {
  RetryPolicy policy;        ///< How often and how long apart.
  int* attempts = nullptr;   ///< Receives the number of attempts; may be null.
};
/// The escape hatch: acts on the platform's per-call context before the call
/// starts (after the options before it in the list) and, optionally, reads
/// it after the call has ended. Either may be empty. A retried call runs
/// before at every attempt.
struct ContextHook {
  std::function<void(grpc::ClientContext&)> before;       ///< Before each attempt.
  std::function<void(const grpc::ClientContext&)> after;  ///< After the call.
};

}  // namespace opt

/// One call option: one of the typed values of sdk::opt (a RetryPolicy is
/// taken as opt::Retry without an attempt count).
class CallOption {
 public:
  /// The option's value. The constructors take each kind as it is, so a
  /// list of options can be written as a list of values.
  using Value = std::variant<opt::MetadataEntry, opt::WaitForReady, opt::Timeout,
                             opt::Compression, opt::Header, opt::Trailer, opt::Peer, opt::Retry,
                             opt::ContextHook>;

  CallOption(opt::MetadataEntry v) : value_(std::move(v)) {}  ///< Of opt::MetadataEntry.
  CallOption(opt::WaitForReady v) : value_(v) {}  ///< Of opt::WaitForReady.
  CallOption(opt::Timeout v) : value_(v) {}  ///< Of opt::Timeout.
  CallOption(opt::Compression v) : value_(v) {}  ///< Of opt::Compression.
  CallOption(opt::Header v) : value_(v) {}  ///< Of opt::Header.
  CallOption(opt::Trailer v) : value_(v) {}  ///< Of opt::Trailer.
  CallOption(opt::Peer v) : value_(v) {}  ///< Of opt::Peer.
  CallOption(opt::Retry v) : value_(std::move(v)) {}  ///< Of opt::Retry.
  CallOption(RetryPolicy policy) : value_(opt::Retry{std::move(policy)}) {}  ///< Of RetryPolicy.
  CallOption(opt::ContextHook v) : value_(std::move(v)) {}  ///< Of opt::ContextHook.

  /// The option as T, or null when it is another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  /// The option's value, for std::visit.
  const Value& value() const { return value_; }

 private:
  Value value_;
};

using CallOptions = std::vector<CallOption>;  ///< The options of one call, applied in order.

/// Adds a request metadata entry (the key must be lower case).
CallOption WithMetadata(std::string key, std::string value);
/// Queue the call while the channel is in transient failure instead of failing
/// at once with Unavailable.
CallOption WaitForReady(bool wait = true);
/// Bounds the call to timeout from its start (opt::Timeout).
CallOption WithTimeout(std::chrono::nanoseconds timeout);
/// Compresses the request with the given algorithm.
CallOption WithCompression(grpc_compression_algorithm algorithm);
/// Copies the response header metadata to *out when the call ends.
CallOption Header(Metadata* out);
/// Copies the response trailer metadata to *out when the call ends.
CallOption Trailer(Metadata* out);
/// Copies the peer's address (for example "unix:/vlkapp/run/sys/vlk-apis.socket").
CallOption Peer(std::string* out);
/// Acts on the platform's per-call context directly (opt::ContextHook).
CallOption OnContext(std::function<void(grpc::ClientContext&)> before,
                     std::function<void(const grpc::ClientContext&)> after = nullptr);

}  // namespace velkora::sdk
