// Status values and status-or-value results of the gateway client.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status_code_enum.h>

namespace grpc {
class Status;
}

namespace velkora::sdk {

/// gRPC's status codes: OK, CANCELLED, UNAVAILABLE, ...
using StatusCode = grpc::StatusCode;

/// The outcome of an operation: OK, or a gRPC status code with a message that
/// says what failed and why.
class Status {
 public:
  Status() = default;  ///< OK.
  /// A status with code and a message that says what failed and why.
  Status(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  /// Takes a status as the RPC platform reported it, code and message
  /// unchanged, except where the peer broke the protocol: a code outside
  /// gRPC's 0-16 becomes UNKNOWN with the number in the message, and an
  /// answer without grpc-status says so.
  static Status FromGrpc(const grpc::Status& status);

  bool ok() const { return code_ == StatusCode::OK; }  ///< Whether the code is OK.
  StatusCode code() const { return code_; }            ///< The gRPC status code.
  const std::string& message() const { return message_; }  ///< Empty for OK.

  /// "Unavailable: connection closed", or "OK".
  std::string ToString() const;

  /// Equal codes and equal messages.
  friend bool operator==(const Status&, const Status&) = default;

 private:
  StatusCode code_ = StatusCode::OK;
  std::string message_;
};

/// The name of a status code as gRPC spells it in its docs: "Unavailable".
std::string_view StatusCodeName(StatusCode code);

/// Either a value or the error that prevented it; never both.
template <class T>
using StatusOr = std::expected<T, Status>;

/// Shorthand for returning an error from a function that yields StatusOr<T>.
inline std::unexpected<Status> Error(StatusCode code, std::string message) {
  return std::unexpected<Status>(Status(code, std::move(message)));
}

/// \cond
namespace internal {
// The next message of stream s (a client's Stream or a server's ServerStream)
// as a T: std::nullopt at the end of the stream, or the error it ended with.
template <class T, class S>
StatusOr<std::optional<T>> RecvAs(S& s) {
  T message;
  auto got = s.RecvMsg(&message);
  if (!got) return std::unexpected(std::move(got).error());
  if (!*got) return std::optional<T>();
  return std::optional<T>(std::move(message));
}
}  // namespace internal
/// \endcond

}  // namespace velkora::sdk
