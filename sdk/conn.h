// The connection that service clients share: one gRPC channel, closed for real
// by Close().
#pragma once

#include "sdk/config.h"

#include <memory>
#include <string>
#include <string_view>

#include "sdk/status.h"

namespace grpc {
class Channel;
}

namespace velkora::sdk {

/// The states of a gRPC channel.
enum class ConnectionState {
  kIdle,              // no connection, none wanted (no call for 30 minutes)
  kConnecting,        // an attempt is under way
  kReady,             // connected: calls go out at once
  kTransientFailure,  // the last attempt failed; the next follows the backoff
  kShutdown,          // closed
};

/// "idle", "connecting", "ready", "transient failure", "shutdown".
std::string_view ConnectionStateName(ConnectionState state);

namespace internal {
struct ConnState;
struct ConnAccess;
}  // namespace internal

/// A handle on a connection. Copies refer to the same connection; a service
/// client holds one and owns nothing beyond it: once the connection is closed,
/// every client over it fails its calls with Unavailable.
///
/// The first connection of a process moves glibc's malloc to the thresholds it
/// adopts by itself once a program frees a 16 MiB block (mmap 16 MiB, trim
/// 32 MiB), so that the platform's read buffers are reused rather than returned
/// to the kernel per message; thresholds set with mallopt or GLIBC_TUNABLES stay.
class Conn {
 public:
  Conn() = default;  ///< No connection: valid() is false.
  /// Adopts a channel built elsewhere; the connection becomes its only owner.
  static Conn FromChannel(std::shared_ptr<grpc::Channel> channel,
                          std::string target);

  /// Stops reconnecting, ends calls in flight with Unavailable and closes the
  /// socket. A second Close returns FailedPrecondition ("connection is closing").
  Status Close() const;

  bool valid() const { return state_ != nullptr; }  ///< Whether it refers to a connection.
  bool closed() const;  ///< Whether Close has been called.
  /// The target it was dialled with ("unix:///vlkapp/run/sys/vlk-apis.socket").
  const std::string& target() const;

 private:
  friend struct internal::ConnAccess;
  std::shared_ptr<internal::ConnState> state_;
};

}  // namespace velkora::sdk
