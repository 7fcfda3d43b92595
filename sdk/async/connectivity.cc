// The state of a record's connection as the public functions give it: the
// connection monitor's view (sdk/transport/monitor.h) and its waits (state_wait.h).
#include "sdk/connectivity.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/channel.h>

#include "sdk/base/context_state.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/monitor.h"
#include "sdk/transport/state_wait.h"

namespace velkora::sdk {
namespace internal {
namespace {

// The connection's channel, or null once closed (or for an empty Conn).
std::shared_ptr<grpc::Channel> ChannelOf(const Conn& conn) {
  ConnState* state = ConnAccess::state(conn);
  if (state == nullptr) return nullptr;
  std::lock_guard lock(state->mu);
  return state->channel;
}

}  // namespace

void StartStateWait(const Conn& conn, const Context& ctx, ConnectionState from,
                    Completion<ConnectionState> done) {
  StartChannelWait(conn, ctx, ToGrpc(from), std::nullopt,
                   [conn, done = std::move(done)](Status status) mutable {
                     if (!status.ok()) return done(std::move(status));
                     done(GetConnectionState(conn));
                   });
}

}  // namespace internal

ConnectionState GetConnectionState(const Conn& conn) {
  auto channel = internal::ChannelOf(conn);
  if (!channel) return ConnectionState::kShutdown;
  return internal::MonitorOf(*internal::ConnAccess::state(conn)).Observe(*channel);
}

std::string LastConnectionFailure(const Conn& conn) {
  internal::ConnState* state = internal::ConnAccess::state(conn);
  auto channel = internal::ChannelOf(conn);
  if (state == nullptr || !channel) return "";
  internal::ConnMonitor& monitor = internal::MonitorOf(*state);
  // The reason as it is now: the socket may have gone or come meanwhile.
  monitor.Observe(*channel, true);
  return monitor.last_failure();
}

StatusOr<ConnectionState> WaitForConnectionStateChange(const Conn& conn, const Context& ctx,
                                                       ConnectionState from) {
  internal::StateWaiter waiter;
  for (;;) {
    auto channel = internal::ChannelOf(conn);
    if (!channel) {
      if (from == ConnectionState::kShutdown) return internal::ClosedStatus();
      return ConnectionState::kShutdown;
    }
    ConnectionState now = internal::MonitorOf(*internal::ConnAccess::state(conn))
                              .Observe(*channel, false, internal::ContextAccess::state(ctx).deadline);
    if (now != from) return now;
    if (Status err = ctx.Err(); !err.ok()) return err;
    // Slices, so that cancellation and Close are noticed within one.
    waiter.Wait(*channel, internal::ToGrpc(from),
                internal::SliceEnd(ctx, std::chrono::milliseconds(50)));
  }
}

}  // namespace velkora::sdk
