// Status values and status-or-value results of the gateway client.
#pragma once

#include "sdk/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <exception>
#include <type_traits>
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

/// \cond
namespace internal {
// Ends an access to the value of a result that holds an error: throws
// BadResultAccess where exceptions are on, else prints the error and aborts.
[[noreturn]] void BadResultAccess(const std::string& error);
std::string ErrorText(const Status& status);
template <class E>
std::string ErrorText(const E& error) {
  if constexpr (requires { error.ToString(); }) {
    return error.ToString();
  } else {
    return "an error";
  }
}
// An OK status where a result must hold an error: kept as INTERNAL.
Status NotAnError();
template <class E>
E Failed(E error) {
  if constexpr (std::is_same_v<E, Status>) {
    if (error.ok()) return NotAnError();
  }
  return error;
}
}  // namespace internal
/// \endcond

/// The exception that value() throws on a result that holds an error.
class BadResultAccess : public std::exception {
 public:
  explicit BadResultAccess(std::string what) : what_(std::move(what)) {}  ///< Says what.
  const char* what() const noexcept override { return what_.c_str(); }    ///< The error, in words.

 private:
  std::string what_;
};

/// The error of a Result, said explicitly: needed where the value's type can
/// be made from the error's (a Result<std::string, std::string>).
template <class E>
struct Unexpected {
  explicit Unexpected(E e) : error(std::move(e)) {}  ///< Holds e.
  E error;                                           ///< The error.
};
/// \cond
template <class E>
Unexpected(E) -> Unexpected<E>;
/// \endcond

/// Either a value or the error E that prevented it; never both. StatusOr<T>
/// is the common form. Returning a T or an error from a function that yields
/// one makes it; ok() (or the result as a bool) tells which it holds.
template <class T, class E>
class [[nodiscard]] Result {
  static constexpr bool kErrorImplicit = !std::is_constructible_v<T, E>;

 public:
  using value_type = T;  ///< The value's type.
  using error_type = E;  ///< The error's type.

  /// A value made by T's default constructor.
  Result() requires std::is_default_constructible_v<T> : value_(std::in_place) {}
  /// The value (implicit, so that a function returns its T as it is).
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !(kErrorImplicit && std::is_same_v<std::remove_cvref_t<U>, E>) &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT
  /// The error (implicit, as the value is, unless a T can be made from an E:
  /// then only as an Unexpected). An OK Status given as the error of a
  /// StatusOr is a mistake of the caller's: it is kept as INTERNAL.
  Result(E error) requires kErrorImplicit : error_(internal::Failed(std::move(error))) {}  // NOLINT
  /// The error, said explicitly.
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G> error) : error_(internal::Failed(E(std::move(error.error)))) {}  // NOLINT
  /// A value made in place from args.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : value_(std::in_place, std::forward<A>(args)...) {}

  bool ok() const noexcept { return value_.has_value(); }         ///< Whether it holds a value.
  bool has_value() const noexcept { return value_.has_value(); }  ///< The same as ok().
  explicit operator bool() const noexcept { return value_.has_value(); }  ///< The same as ok().

  /// The error; OK (a default E) while it holds a value.
  const E& error() const& noexcept { return error_; }
  E error() && noexcept { return std::move(error_); }  ///< \overload
  /// The same as error(), for a StatusOr.
  const E& status() const& noexcept requires std::is_same_v<E, Status> { return error_; }
  E status() && noexcept requires std::is_same_v<E, Status> { return std::move(error_); }  ///< \overload

  /// The value; with an error, throws BadResultAccess naming it (without
  /// exceptions: prints it and aborts).
  T& value() & { return Checked(), *value_; }
  const T& value() const& { return Checked(), *value_; }  ///< \overload
  T&& value() && { return Checked(), std::move(*value_); }  ///< \overload
  /// The value, or other where it holds an error.
  template <class U>
  T value_or(U&& other) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  T value_or(U&& other) && {  ///< \overload
    return ok() ? std::move(*value_) : static_cast<T>(std::forward<U>(other));
  }

  /// The value, unchecked (as std::optional's: holding an error, undefined).
  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }  ///< \overload
  T&& operator*() && noexcept { return std::move(*value_); }  ///< \overload
  T* operator->() noexcept { return &*value_; }  ///< The value's members, unchecked.
  const T* operator->() const noexcept { return &*value_; }  ///< \overload

 private:
  void Checked() const {
    if (!value_) internal::BadResultAccess(internal::ErrorText(error_));
  }

  E error_{};
  std::optional<T> value_;
};

/// The outcome of an operation that yields nothing but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;  ///< No value.
  using error_type = E;     ///< The error's type.

  Result() noexcept = default;  ///< Success.
  /// The error (implicit).
  Result(E error) : error_(internal::Failed(std::move(error))), failed_(true) {}  // NOLINT
  /// The error, said explicitly.
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G> error)  // NOLINT
      : error_(internal::Failed(E(std::move(error.error)))), failed_(true) {}

  bool ok() const noexcept { return !failed_; }         ///< Whether it succeeded.
  bool has_value() const noexcept { return !failed_; }  ///< The same as ok().
  explicit operator bool() const noexcept { return !failed_; }  ///< The same as ok().
  const E& error() const& noexcept { return error_; }  ///< The error; OK on success.
  E error() && noexcept { return std::move(error_); }  ///< \overload
  /// The same as error(), for a StatusOr<void>.
  const E& status() const& noexcept requires std::is_same_v<E, Status> { return error_; }
  E status() && noexcept requires std::is_same_v<E, Status> { return std::move(error_); }  ///< \overload
  /// Nothing on success; with an error, as Result<T, E>::value().
  void value() const {
    if (failed_) internal::BadResultAccess(internal::ErrorText(error_));
  }
  void operator*() const noexcept {}  ///< Nothing, unchecked.

 private:
  E error_{};
  bool failed_ = false;
};

/// A value of T, or the Status that says why there is none.
template <class T>
using StatusOr = Result<T, Status>;

/// Shorthand for returning an error from a function that yields StatusOr<T>.
inline Status Error(StatusCode code, std::string message) {
  return Status(code, std::move(message));
}

/// \cond
namespace internal {
// The next message of stream s (a client's Stream or a server's ServerStream)
// as a T: std::nullopt at the end of the stream, or the error it ended with.
template <class T, class S>
StatusOr<std::optional<T>> RecvAs(S& s) {
  T message;
  auto got = s.RecvMsg(&message);
  if (!got) return std::move(got).status();
  if (!*got) return std::optional<T>();
  return std::optional<T>(std::move(message));
}
}  // namespace internal
/// \endcond

}  // namespace velkora::sdk
