/*
 * Implements contexts as a tree of shared states in which cancellation runs from parent to child.
 * Deriving a context copies the parent's deadline and registers a callback that cancels the child.
 * The child owns its parent, but the callback holds the child only weakly, so the two do not keep
 * each other alive. Deadlines work differently: Err compares them with the steady clock whenever
 * it is asked.
 */
#include "sdk/context.h"

#include <limits>
#include <utility>

#include "sdk/base/clock.h"
#include "sdk/base/context_state.h"

namespace velkora::sdk {
namespace internal {

ContextState::~ContextState() {
  // Without this, a long-lived parent would collect callbacks for dead children. The id is 0 if
  // the parent was already cancelled, and Remove then returns at once.
  if (parent) parent->Remove(parent_callback);
}

std::uint64_t ContextState::OnCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    if (!cancelled) {
      std::uint64_t id = next_id++;
      on_cancel.emplace(id, std::move(f));
      return id;
    }
  }
  // f is still intact here, since it is moved from only in the branch that returns.
  f();
  return 0;
}

void ContextState::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu);
  if (on_cancel.erase(id) != 0) return;
  // Not registered any more: Cancel has taken it, and may be running it now.
  idle.wait(lock, [&] { return !running || runner == std::this_thread::get_id(); });
}

void ContextState::Cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    running = true;
    runner = std::this_thread::get_id();
    // Taking the callbacks under the same lock that sets cancelled loses none: a later OnCancel
    // sees the flag and runs its own.
    callbacks.swap(on_cancel);
  }
  // Run without the lock: a callback may drop the last reference to a child,
  // whose destructor removes its own callback from this context.
  for (auto& [id, f] : callbacks) f();
  // Destroys the captures while running is still set, so a Remove waiting on another thread
  // returns only once they are gone.
  callbacks.clear();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  idle.notify_all();
}

bool ContextState::IsCancelled() {
  std::lock_guard lock(mu);
  return cancelled;
}

Context ContextAccess::WithSteadyDeadline(const Context& ctx, SteadyClock::time_point deadline) {
  Context child = ctx.WithCancel();
  auto& mine = child.state_->deadline;
  // A child can only shorten the bound: asking for 10s under a parent with 5s left keeps 5s.
  if (!mine || deadline < *mine) mine = deadline;
  return child;
}

}  // namespace internal

Context::Context() : state_(std::make_shared<internal::ContextState>()) {}

Context::Context(std::shared_ptr<internal::ContextState> state)
    : state_(std::move(state)) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<internal::ContextState>();
  child->deadline = state_->deadline;
  std::weak_ptr<internal::ContextState> weak = child;
  // Set the parent link before registering, so a parent that is already
  // cancelled cancels the child right here.
  child->parent = state_;
  child->parent_callback = state_->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  return internal::ContextAccess::WithSteadyDeadline(*this, internal::SteadyFromSystem(deadline));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return internal::ContextAccess::WithSteadyDeadline(
      *this, internal::SteadyAfter(internal::SteadyClock::now(),
                                   std::chrono::duration_cast<internal::SteadyClock::duration>(timeout)));
}

void Context::Cancel() const { state_->Cancel(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_->deadline) return std::nullopt;
  return internal::SystemFromSteady(*state_->deadline);
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  // Cancellation is tested first, so it is also what a cancelled context reports after its
  // deadline.
  if (state_->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
  if (state_->deadline && internal::SteadyClock::now() >= *state_->deadline) {
    return Status(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return Status();
}

}  // namespace velkora::sdk
