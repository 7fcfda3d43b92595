// The connection monitor: what the library knows of a connection's state beyond
// the channel's own word (why the last attempt failed, the state published).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpc/impl/codegen/connectivity_state.h>

#include "sdk/base/clock.h"
#include "sdk/conn.h"
#include "sdk/transport/credentials.h"

namespace grpc {
class Channel;
}

namespace velkora::sdk::internal {

struct ConnState;

// The most a probe of a failed connection takes.
inline constexpr std::chrono::seconds kProbeBound{2};

class Observer;

class ConnMonitor {
 public:
  ConnMonitor(std::string target, CredentialFiles files, std::shared_ptr<Observer> observer);

  // Every change of state of the connection goes through here, with the
  // reason of the failure when the new state is a transient failure: the one
  // place where connection events are published, to the observer (the trace
  // and the count of reconnections).
  void Publish(ConnectionState state, const std::string& reason);

  // Looks at the channel's state now (never starts connecting) and publishes
  // it if it changed; a transient failure is probed for its reason once per
  // failure, or again when fresh_reason is set. The probe connects to the
  // gateway from the calling thread and, where the socket accepts, makes a
  // TLS handshake and an HTTP/2 start of its own (probe.h): it takes a few
  // milliseconds, and at most kProbeBound or until the until given.
  ConnectionState Observe(grpc::Channel& channel, bool fresh_reason = false,
                          std::optional<SteadyClock::time_point> until = std::nullopt);
  // The same for a state the caller has just read from the channel, so that
  // what it saw is what is published (a state that passes quickly, such as
  // connecting, is not read again too late).
  ConnectionState Saw(ConnectionState now, bool fresh_reason = false,
                      std::optional<SteadyClock::time_point> until = std::nullopt);

  std::string last_failure() const;
  const std::string& target() const { return target_; }

  // Watches the socket file of a unix: target and has channel attempt at once
  // when it is created or replaced. No-op for other targets.
  void WatchSocket(const std::shared_ptr<grpc::Channel>& channel);
  // Follows conn's channel while conn is open and publishes each change of
  // its state, for a connection traced with `connection`: a wait on the
  // completion queue in slices of 100 ms (so that a closed channel is let go
  // of that soon), re-armed at each change; a transient failure is probed on
  // a thread of its own, not on a completion thread.
  static void Follow(const std::shared_ptr<ConnState>& conn);
  // The record is closed: the watch ends and the state becomes shutdown.
  void Closed();

 private:
  std::string Probe(std::optional<SteadyClock::time_point> until) const;

  const std::string target_;
  const CredentialFiles files_;
  const std::shared_ptr<Observer> observer_;
  mutable std::mutex mu_;
  ConnectionState published_ = ConnectionState::kIdle;
  bool any_published_ = false;
  std::string last_failure_;
  std::shared_ptr<void> watch_;
};

// The monitor of a connection; null for a connection adopted from a bare
// channel (Conn::FromChannel), which then gets one on first use.
ConnMonitor& MonitorOf(ConnState& conn);

ConnectionState FromGrpc(grpc_connectivity_state state);
grpc_connectivity_state ToGrpc(ConnectionState state);

}  // namespace velkora::sdk::internal
