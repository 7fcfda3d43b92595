// Call contexts: the deadline and cancellation of calls and of the wait for a
// gateway. Copies share state, so one context can govern many calls on many
// threads, and cancelling any copy cancels them all.
#pragma once

#include "sdk/config.h"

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
///
/// A deadline is kept as elapsed time (on std::chrono::steady_clock): a step
/// of the wall clock (NTP setting a clock that was wrong) neither stretches
/// nor cuts a bound. WithTimeout is the common form; a deadline given as a
/// wall-clock time is converted once, when it is given.
class Context {
 public:
  /// The wall clock, in which WithDeadline takes a deadline and deadline()
  /// reads one; contexts do not measure time on it.
  using Clock = std::chrono::system_clock;

  /// A context with no deadline; it ends only when Cancel() is called.
  Context();
  static Context Background() { return Context(); }  ///< The same as Context().

  /// Children end at their own deadline, when they are cancelled, or when this
  /// context ends, whichever comes first. Cancelling a child leaves the parent
  /// untouched.
  ///
  /// The child ends once as much time has elapsed as there is now until
  /// deadline: the wall-clock time is converted here, once, and a later step
  /// of the wall clock does not move the child's end.
  Context WithDeadline(Clock::time_point deadline) const;
  /// A child whose deadline is timeout of elapsed time from now, whatever the
  /// wall clock does meanwhile.
  Context WithTimeout(Clock::duration timeout) const;
  /// A child with no deadline of its own, to cancel apart from this context.
  Context WithCancel() const;

  /// Ends every call and wait that runs under this context (or a child of it)
  /// with status Cancelled. Safe from any thread; a second call does nothing.
  void Cancel() const;

  /// The earliest deadline of this context and its parents, if any, as the
  /// wall clock reads it at this call: now plus the time left. Two calls
  /// around a step of the wall clock give different times for the same end.
  std::optional<Clock::time_point> deadline() const;
  /// True once the context is cancelled or its deadline has passed (in
  /// elapsed time).
  bool Done() const;
  /// OK while the context is live; then Cancelled or DeadlineExceeded.
  Status Err() const;

 private:
  friend struct internal::ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> state);
  std::shared_ptr<internal::ContextState> state_;
};

}  // namespace velkora::sdk
