// The state of a record's connection to the gateway, and waiting for it to
// change. Reading the state never makes the channel connect or changes how it
// reconnects.
//
//   auto& conn = gateway->connection();
//   if (sdk::GetConnectionState(conn) == sdk::ConnectionState::kTransientFailure)
//     ShowBanner("box service unavailable: " + sdk::LastConnectionFailure(conn));
//   auto next = sdk::WaitForConnectionStateChange(conn, ctx, sdk::ConnectionState::kTransientFailure);
#pragma once

#include "sdk/config.h"

#include <string>
#include <string_view>
#include <utility>

#include "sdk/async.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

/// The state of the connection now. A closed record (or an empty Conn) is
/// kShutdown. When the state has just become kTransientFailure, the reason is
/// looked for (as LastConnectionFailure does) before this returns.
ConnectionState GetConnectionState(const Conn& conn);

/// Why the last connection attempt failed, in words a user can act on (the
/// socket file is missing, the connection was refused, the gateway's
/// certificate does not chain to the CA file or has expired, the gateway
/// refused the application certificate, it does not speak HTTP/2; the files to
/// check are named); empty when no attempt has failed since the connection was
/// last ready. Where the socket accepts connections, the reason comes from a
/// TLS handshake and HTTP/2 start of the library's own, made from the calling
/// thread: a few milliseconds, at most 2 s against a gateway that stalls.
std::string LastConnectionFailure(const Conn& conn);

/// Waits until the state differs from `from` and returns the new state; the
/// context's error when it ends first. Does not make the channel connect: an
/// idle connection stays idle until a call needs it.
StatusOr<ConnectionState> WaitForConnectionStateChange(const Conn& conn, const Context& ctx,
                                                       ConnectionState from);

namespace internal {
void StartStateWait(const Conn& conn, const Context& ctx, ConnectionState from,
                    Completion<ConnectionState> done);
}  // namespace internal

/// WaitForConnectionStateChange without blocking, for any completion token of
/// sdk/async.h (a callback, sdk::Await, Asio's with sdk/asio.h). Close
/// completes a pending wait with Unavailable.
template <class Token>
auto AsyncWaitForConnectionStateChange(const Conn& conn, const Context& ctx, ConnectionState from,
                                       Token&& token) {
  return AsyncInitiate<ConnectionState>(
      std::forward<Token>(token), [conn, ctx, from](Completion<ConnectionState> done) mutable {
        internal::StartStateWait(conn, ctx, from, std::move(done));
      });
}

}  // namespace velkora::sdk
