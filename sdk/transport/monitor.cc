// The connection monitor: each change of a connection's state published once,
// with the probe's reason for a failure, and the channel followed for a trace.
#include "sdk/transport/monitor.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>

#include "sdk/base/clock.h"
#include "sdk/observe/observer.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/probe.h"
#include "sdk/transport/socket_watch.h"
#include "sdk/transport/target.h"

namespace velkora::sdk::internal {

// Translates gRPC channel states into the library's own and reports changes to the observer. A
// state comes in through Observe, which reads the channel, or Saw, which is handed one; a change
// goes on to Publish, after a probe for the reason if it is a transient failure. mu_ guards the
// published state, the last failure and the socket watch, and is held neither during a probe nor
// during the observer's call. Follow starts a StateFollow that feeds Saw from the completion queue
// until the connection or its channel is gone.
ConnectionState FromGrpc(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return ConnectionState::kIdle;
    case GRPC_CHANNEL_CONNECTING:
      return ConnectionState::kConnecting;
    case GRPC_CHANNEL_READY:
      return ConnectionState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return ConnectionState::kTransientFailure;
    case GRPC_CHANNEL_SHUTDOWN:
      return ConnectionState::kShutdown;
  }
  return ConnectionState::kShutdown;
}

grpc_connectivity_state ToGrpc(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return GRPC_CHANNEL_IDLE;
    case ConnectionState::kConnecting:
      return GRPC_CHANNEL_CONNECTING;
    case ConnectionState::kReady:
      return GRPC_CHANNEL_READY;
    case ConnectionState::kTransientFailure:
      return GRPC_CHANNEL_TRANSIENT_FAILURE;
    case ConnectionState::kShutdown:
      break;
  }
  return GRPC_CHANNEL_SHUTDOWN;
}

ConnMonitor::ConnMonitor(std::string target, CredentialFiles files,
                         std::shared_ptr<Observer> observer)
    : target_(std::move(target)), files_(std::move(files)), observer_(std::move(observer)) {}

void ConnMonitor::Publish(ConnectionState state, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // A repeat is dropped unless it brings a new reason: after a failure "a", a failure with "" or
    // "a" stops here and one with "b" passes. any_published_ lets a first kIdle through, since
    // published_ starts as kIdle.
    if (any_published_ && state == published_ && (reason.empty() || reason == last_failure_)) {
      return;
    }
    any_published_ = true;
    published_ = state;
    // Only kReady clears the reason; it survives kConnecting, so dialTarget can still quote it
    // when its wait ends between attempts.
    if (state == ConnectionState::kReady) last_failure_.clear();
    if (state == ConnectionState::kTransientFailure && !reason.empty()) last_failure_ = reason;
  }
  if (observer_) observer_->StateChanged(state, reason);
}

ConnectionState ConnMonitor::Observe(grpc::Channel& channel, bool fresh_reason,
                                     std::optional<SteadyClock::time_point> until) {
  return Saw(FromGrpc(channel.GetState(false)), fresh_reason, until);
}

ConnectionState ConnMonitor::Saw(ConnectionState now, bool fresh_reason,
                                 std::optional<SteadyClock::time_point> until) {
  bool changed = fresh_reason && now == ConnectionState::kTransientFailure;
  {
    std::lock_guard lock(mu_);
    // Compared under mu_, which is released before the probe, so last_failure() need not wait for
    // it. Publish compares again, as another thread may have published meanwhile.
    changed = changed || !any_published_ || published_ != now;
  }
  if (changed) Publish(now, now == ConnectionState::kTransientFailure ? Probe(until) : std::string());
  return now;
}

std::string ConnMonitor::last_failure() const {
  std::lock_guard lock(mu_);
  return last_failure_;
}
std::string ConnMonitor::Probe(std::optional<SteadyClock::time_point> until) const {
  SteadyClock::time_point end = SteadyClock::now() + kProbeBound;
  // The earlier end wins: with until 300 ms away the probe gets 300 ms, with 5 s away it gets the
  // 2 s of kProbeBound.
  if (until && *until < end) end = *until;
  return ProbeFailure(target_, files_, end);
}

void ConnMonitor::WatchSocket(const std::shared_ptr<grpc::Channel>& channel) {
  std::string path = SocketPathOf(target_);
  if (path.empty()) return;
  auto handle = WatchSocketFile(path, channel);
  std::lock_guard lock(mu_);
  watch_ = std::move(handle);
}

void ConnMonitor::Closed() {
  std::shared_ptr<void> watch;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but released after it, so the watch's teardown does not run with
    // mu_ held.
    watch = std::move(watch_);
  }
  watch.reset();
  Publish(ConnectionState::kShutdown, "connection closed");
}

ConnMonitor& MonitorOf(ConnState& conn) {
  std::lock_guard lock(conn.mu);
  if (!conn.monitor) {
    // Created under conn.mu, so concurrent first callers share one monitor. Without credential
    // files, a failure on a socket that accepts gets a general reason and no TLS probe.
    conn.monitor = std::make_shared<ConnMonitor>(conn.target, CredentialFiles{}, conn.observer);
  }
  return *conn.monitor;
}

namespace {

// ConnMonitor::Follow's wait. It owns itself while a wait of its is on the
// queue, and holds the connection weakly.
class StateFollow final : public Tag {
 public:
  StateFollow(std::weak_ptr<ConnState> conn, grpc_connectivity_state last)
      : conn_(std::move(conn)), last_(last) {}

  // Arms the next wait, or ends this once the connection is closed or gone.
  void Arm() {
    std::shared_ptr<grpc::Channel> channel = Channel();
    // No wait is queued at this point, so nothing else will free the object; no member may be
    // touched afterwards.
    if (!channel) return delete this;
    channel->NotifyOnStateChange(
        last_, PlatformTime(SteadyClock::now() + std::chrono::milliseconds(100)), CompletionQueue(),
        HandOver(this));
  }

  void Proceed(bool) override {
    std::shared_ptr<ConnState> conn = conn_.lock();
    std::shared_ptr<grpc::Channel> channel = Channel();
    if (!conn || !channel) return delete this;  // Close publishes the shutdown
    const grpc_connectivity_state now = channel->GetState(false);
    // The slice ran out, or the state changed and came back: nothing to publish.
    if (now == last_) return Arm();
    last_ = now;
    ConnMonitor& monitor = MonitorOf(*conn);
    if (now != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      monitor.Saw(FromGrpc(now));
      return Arm();
    }
    // The probe may take up to kProbeBound: not on a completion thread.
    std::thread([this, conn = std::move(conn)] {
      // No wait is armed during the probe, so this thread alone uses the object until Arm. A
      // change in the meantime completes the next wait at once, because last_ still holds the
      // failure.
      MonitorOf(*conn).Saw(ConnectionState::kTransientFailure);
      Arm();
    }).detach();
  }

 private:
  std::shared_ptr<grpc::Channel> Channel() const {
    std::shared_ptr<ConnState> conn = conn_.lock();
    if (!conn) return nullptr;
    // Declared after conn, so the mutex is unlocked before what may be the last reference to its
    // owner goes.
    std::lock_guard lock(conn->mu);
    return conn->channel;
  }

  // A strong reference would keep the connection alive for as long as it is followed.
  const std::weak_ptr<ConnState> conn_;
  grpc_connectivity_state last_;
};

}  // namespace

void ConnMonitor::Follow(const std::shared_ptr<ConnState>& conn) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(conn->mu);
    // Copied in a scope of its own because Arm takes conn->mu again. The state read below is where
    // following starts and is not itself published.
    channel = conn->channel;
  }
  if (!channel) return;
  (new StateFollow(conn, channel->GetState(false)))->Arm();
}

}  // namespace velkora::sdk::internal
