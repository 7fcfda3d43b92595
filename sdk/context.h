// Call contexts: the deadline and cancellation of calls and of the wait for a
// gateway. Copies share state, so one context can govern many calls on many
// threads, and cancelling any copy cancels them all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sdk/status.h"

namespace velkora::sdk {

namespace internal {
struct ContextState;
struct ContextAccess;
}  // namespace internal

/// The deadline and cancellation of calls, and of the wait for a gateway.
/// Copies share state: one context can govern many calls on many threads,
/// and cancelling any copy cancels them all.
class Context {
 public:
  using Clock = std::chrono::system_clock;  ///< The clock of deadlines.

  /// A context with no deadline; it ends only when Cancel() is called.
  Context();
  static Context Background() { return Context(); }  ///< The same as Context().

  /// Children end at their own deadline, when they are cancelled, or when this
  /// context ends, whichever comes first. Cancelling a child leaves the parent
  /// untouched.
  Context WithDeadline(Clock::time_point deadline) const;
  /// A child whose deadline is timeout from now.
  Context WithTimeout(Clock::duration timeout) const;
  /// A child with no deadline of its own, to cancel apart from this context.
  Context WithCancel() const;

  /// Ends every call and wait that runs under this context (or a child of it)
  /// with status Cancelled. Safe from any thread; a second call does nothing.
  void Cancel() const;

  /// The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> deadline() const;
  /// True once the context is cancelled or its deadline has passed.
  bool Done() const;
  /// OK while the context is live; then Cancelled or DeadlineExceeded.
  Status Err() const;

 private:
  friend struct internal::ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> state);
  std::shared_ptr<internal::ContextState> state_;
};

}  // namespace velkora::sdk
