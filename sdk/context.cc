#include "sdk/context.h"

#include <utility>

#include "sdk/internal/context_state.h"

namespace velkora::sdk {
namespace internal {

ContextState::~ContextState() {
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
    callbacks.swap(on_cancel);
  }
  // Run without the lock: a callback may drop the last reference to a child,
  // whose destructor removes its own callback from this context.
  for (auto& [id, f] : callbacks) f();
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

}  // namespace internal

Context::Context() : state_(std::make_shared<internal::ContextState>()) {}

Context::Context(std::shared_ptr<internal::ContextState> state)
    : state_(std::move(state)) {}

namespace {
Context::Clock::time_point Earlier(std::optional<Context::Clock::time_point> a,
                                   Context::Clock::time_point b) {
  return a && *a < b ? *a : b;
}
}  // namespace

Context Context::WithCancel() const {
  auto child = std::make_shared<internal::ContextState>();
  child->deadline = deadline();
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
  Context child = WithCancel();
  child.state_->deadline = Earlier(child.state_->deadline, deadline);
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { state_->Cancel(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline;
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  if (state_->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Status(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return Status();
}

}  // namespace velkora::sdk
