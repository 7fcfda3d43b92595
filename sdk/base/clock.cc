/*
 * Converts between the steady clock, the wall clock and gRPC's time type. No two of these clocks
 * share an epoch, so a conversion takes the time left on the source clock and adds it to the
 * target clock's current reading. The arithmetic saturates or is bounded, so that extreme times
 * stay extreme instead of wrapping round.
 */
#include "sdk/base/clock.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include <grpc/support/time.h>

#include "sdk/base/context_state.h"

namespace velkora::sdk::internal {

namespace {

template <class D>
D SaturatingAdd(D a, D b) {
  typename D::rep out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b.count() > 0 ? D::max() : D::min();
  }
  return D(out);
}

template <class D>
D SaturatingSub(D a, D b) {
  typename D::rep out;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) {
    // Here the sign is reversed: taking away a negative b can only overflow upwards.
    return b.count() < 0 ? D::max() : D::min();
  }
  return D(out);
}

}  // namespace

SteadyClock::time_point SteadyAfter(SteadyClock::time_point now, SteadyClock::duration d) {
  return SteadyClock::time_point(SaturatingAdd(now.time_since_epoch(), d));
}

SteadyClock::time_point SteadyFromSystem(SystemClock::time_point t) {
  // The steady clock is read first, so a delay between the two readings makes the result slightly
  // early, not late.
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
  // A time already past gives a negative span, and so a platform deadline that has already
  // expired.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      SaturatingSub(t.time_since_epoch(), SteadyClock::now().time_since_epoch()));
  // gpr_time_add holds the sum at the ends of the range.
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(left.count(), GPR_TIMESPAN));
}

std::optional<SteadyClock::time_point> SteadyFromPlatform(gpr_timespec t) {
  if (gpr_time_cmp(t, gpr_inf_future(t.clock_type)) == 0) return std::nullopt;
  const auto steady_now = SteadyClock::now();
  // A GPR_TIMESPAN value is already relative, so no current time is subtracted.
  const gpr_timespec left =
      t.clock_type == GPR_TIMESPAN ? t : gpr_time_sub(t, gpr_now(t.clock_type));
  // A century or more away is no bound anyone meant: none (which also keeps
  // the sum below in range).
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  if (left.tv_sec >= kCentury) return std::nullopt;
  if (left.tv_sec <= -kCentury) return steady_now - std::chrono::seconds(kCentury);
  // tv_nsec counts upwards even in negative spans: -1.5s is tv_sec -2 and tv_nsec 500000000, which
  // this sum restores.
  return steady_now + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec));
}

SteadyClock::time_point SliceEnd(const Context& ctx, SteadyClock::duration slice) {
  const auto end = SteadyAfter(SteadyClock::now(), slice);
  const auto& deadline = ContextAccess::state(ctx).deadline;
  return deadline && *deadline < end ? *deadline : end;
}

}  // namespace velkora::sdk::internal
