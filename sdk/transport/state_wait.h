// The bounded waits on a channel's state, measured on the steady clock: a
// connection's asynchronous wait and a thread's wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <grpc/impl/codegen/connectivity_state.h>

#include "sdk/callback.h"
#include "sdk/base/clock.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace grpc {
class Channel;
}

namespace velkora::sdk::internal {

// An asynchronous operation of conn: done gets OK once the
// channel's state differs from *from, or once until has come; the context's
// error if it ends first; Unavailable if Close comes first. Delivered on a
// completion thread.
void StartChannelWait(const Conn& conn, const Context& ctx,
                      std::optional<grpc_connectivity_state> from,
                      std::optional<SteadyClock::time_point> until,
                      Callback<void(Status)> done);

// A thread's wait for a channel to leave a state, bounded on the steady clock.
// The platform bounds its own waits with timers, whose thread sleeps until a
// wall-clock time: after a step of the wall clock back it can sleep on for
// the length of the step, and every platform wait bounded by a timer with it.
// So the platform's wait here only ends ours early, on a change of state; the
// bound is ours. One platform wait is out at a time; one that outlives its
// waiter ends on its own (at its bound, or at the next change of state).
class StateWaiter {
 public:
  StateWaiter();
  // Returns at until, or before once the channel may have left from.
  void Wait(grpc::Channel& channel, grpc_connectivity_state from, SteadyClock::time_point until);

  struct Shared;  // with the platform wait that is out

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkora::sdk::internal
