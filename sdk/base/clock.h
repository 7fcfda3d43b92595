// The clocks of bounds. A context's deadline is kept on the steady clock, so
// that a step of the wall clock neither stretches nor cuts a wait; wall-clock
// times are converted to it (and back) once, at the moment they are given (or
// asked for). The platform is given its deadlines on its monotonic clock,
// computed at the moment of the call.
#pragma once

#include <chrono>
#include <optional>

#include <grpc/support/time.h>

namespace velkora::sdk {
class Context;
}  // namespace velkora::sdk

namespace velkora::sdk::internal {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// now + d, held at the ends of the clock's range instead of overflowing.
SteadyClock::time_point SteadyAfter(SteadyClock::time_point now, SteadyClock::duration d);

// The steady time at which t (wall clock) comes, if the wall clock keeps time
// from now on.
SteadyClock::time_point SteadyFromSystem(SystemClock::time_point t);
// The wall-clock time at which t (steady) comes, as the wall clock reads now.
SystemClock::time_point SystemFromSteady(SteadyClock::time_point t);

// t for the platform (a call's deadline, a wait's end): the monotonic clock's
// reading at t, computed now. The end of the steady clock's range is never.
gpr_timespec PlatformTime(SteadyClock::time_point t);
// The steady time of a platform time of any clock (a served call's
// deadline); nullopt for never, or for a century or more away.
std::optional<SteadyClock::time_point> SteadyFromPlatform(gpr_timespec t);

// The end of a wait slice: slice from now, or the context's deadline if that
// comes first.
SteadyClock::time_point SliceEnd(const Context& ctx, SteadyClock::duration slice);

}  // namespace velkora::sdk::internal
