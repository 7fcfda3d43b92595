#include "sdk/context.h"

#include <limits>
#include <utility>

#include "sdk/base/clock.h"
#include "sdk/base/context_state.h"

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

namespace {

template <class D>
D SaturatingAdd(D a, D b) {
  typename D::rep out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    return b.count() > 0 ? D::max() : D::min();
  }
  return D(out);
}

template <class D>
D SaturatingSub(D a, D b) {
  typename D::rep out;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) {
    return b.count() < 0 ? D::max() : D::min();
  }
  return D(out);
}

}  // namespace

SteadyClock::time_point SteadyAfter(SteadyClock::time_point now, SteadyClock::duration d) {
  return SteadyClock::time_point(SaturatingAdd(now.time_since_epoch(), d));
}

SteadyClock::time_point SteadyFromSystem(SystemClock::time_point t) {
  const auto steady_now = SteadyClock::now();
  const auto left = SaturatingSub(t.time_since_epoch(), SystemClock::now().time_since_epoch());
  return SteadyAfter(steady_now, std::chrono::duration_cast<SteadyClock::duration>(left));
}

SystemClock::time_point SystemFromSteady(SteadyClock::time_point t) {
  const auto system_now = SystemClock::now();
  const auto left = SaturatingSub(t.time_since_epoch(), SteadyClock::now().time_since_epoch());
  return SystemClock::time_point(SaturatingAdd(
      system_now.time_since_epoch(), std::chrono::duration_cast<SystemClock::duration>(left)));
}

gpr_timespec PlatformTime(SteadyClock::time_point t) {
  if (t == SteadyClock::time_point::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      SaturatingSub(t.time_since_epoch(), SteadyClock::now().time_since_epoch()));
  // gpr_time_add holds the sum at the ends of the range.
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

std::optional<SteadyClock::time_point> SteadyFromPlatform(gpr_timespec t) {
  if (gpr_time_cmp(t, gpr_inf_future(t.clock_type)) == 0) return std::nullopt;
  const auto steady_now = SteadyClock::now();
  const gpr_timespec left =
      t.clock_type == GPR_TIMESPAN ? t : gpr_time_sub(t, gpr_now(t.clock_type));
  // A century or more away is no bound anyone meant: none (which also keeps
  // the sum below in range).
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  if (left.tv_sec >= kCentury) return std::nullopt;
  if (left.tv_sec <= -kCentury) return steady_now - std::chrono::seconds(kCentury);
  return steady_now + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec));
}

SteadyClock::time_point SliceEnd(const Context& ctx, SteadyClock::duration slice) {
  const auto end = SteadyAfter(SteadyClock::now(), slice);
  const auto& deadline = ContextAccess::state(ctx).deadline;
  return deadline && *deadline < end ? *deadline : end;
}

Context ContextAccess::WithSteadyDeadline(const Context& ctx, SteadyClock::time_point deadline) {
  Context child = ctx.WithCancel();
  auto& mine = child.state_->deadline;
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
  if (state_->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
  if (state_->deadline && internal::SteadyClock::now() >= *state_->deadline) {
    return Status(StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return Status();
}

}  // namespace velkora::sdk
