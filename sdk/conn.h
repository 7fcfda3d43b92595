// The connection that service clients share: one gRPC channel, closed for real
// by Close().
#pragma once

#include <memory>
#include <string>

#include "sdk/status.h"

namespace grpc {
class Channel;
}

namespace velkora::sdk {

namespace internal {
struct ConnState;
struct ConnAccess;
}  // namespace internal

// A handle on a connection. Copies refer to the same connection; a service
// client holds one and owns nothing beyond it: once the connection is closed,
// every client over it fails its calls with Unavailable.
class Conn {
 public:
  Conn() = default;
  // Adopts a channel built elsewhere; the connection becomes its only owner.
  static Conn FromChannel(std::shared_ptr<grpc::Channel> channel,
                          std::string target);

  // Stops reconnecting, ends calls in flight with Unavailable and closes the
  // socket. A second Close returns FailedPrecondition ("connection is closing").
  Status Close() const;

  bool valid() const { return state_ != nullptr; }
  bool closed() const;
  const std::string& target() const;

 private:
  friend struct internal::ConnAccess;
  std::shared_ptr<internal::ConnState> state_;
};

}  // namespace velkora::sdk
