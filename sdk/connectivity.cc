/*
 * Tells what state a connection's channel is in, explains why connecting failed, and lets callers
 * wait for a state change, blocking or asynchronously. State queries go through the connection's
 * ConnMonitor, which records what was last seen and, on a failure, works out a reason. Blocking
 * waits loop over short slices of a StateWaiter. Asynchronous waits are ChannelWait objects, which
 * a platform event, a steady timer, the context's end or Close may finish, whichever comes first.
 * The channel is fetched anew under the connection's mutex for each round of a wait, since Close
 * takes it away.
 */
#include "sdk/connectivity.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include "sdk/internal/clock.h"
#include "sdk/internal/monitor.h"
#include "sdk/internal/completion.h"
#include "sdk/internal/conn_state.h"
#include "sdk/internal/context_state.h"

namespace velkora::sdk {
namespace internal {
namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// connect() to a Unix socket address: 0, or the errno of the failure.
int ConnectUnix(const std::string& name, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = sizeof(addr);
  // An abstract name is marked by a leading zero byte, which the zeroed address already holds, and
  // only the length says where it ends: "gw" gives 2 + 1 + 2 = 5 bytes on Linux. A path ends at
  // its zero byte, so the full size will do.
  if (abstract) {
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof(addr.sun_path) - 1));
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    std::strncpy(addr.sun_path, name.c_str(), sizeof(addr.sun_path) - 1);
  }
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // Read before close(), which may overwrite errno.
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// "/run/gw.sock" gives "/run"; "/gw.sock", whose only slash is the first character, gives "/".
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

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

std::string SocketPathOf(const std::string& target) {
  if (!target.starts_with("unix:")) return "";
  std::string path = target.substr(5);
  if (path.starts_with("//")) path = path.substr(2);
  if (path.empty()) return "";
  if (!path.starts_with("/")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return "";
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

ConnMonitor::ConnMonitor(std::string target, CredentialFiles files)
    : target_(std::move(target)), files_(std::move(files)) {}

void ConnMonitor::Publish(ConnectionState state, const std::string& reason) {
  std::lock_guard lock(mu_);
  // A repeat carries no news, but the same state with a new reason does. A failure published
  // without a reason keeps the former one; only kReady clears it.
  if (any_published_ && state == published_ && (reason.empty() || reason == last_failure_)) return;
  any_published_ = true;
  published_ = state;
  if (state == ConnectionState::kReady) last_failure_.clear();
  if (state == ConnectionState::kTransientFailure && !reason.empty()) last_failure_ = reason;
}

// Reads the state without asking the channel to connect, and publishes it if it differs from the
// last one. With fresh_reason a channel in failure is probed again even if the failure is already
// known.
ConnectionState ConnMonitor::Observe(grpc::Channel& channel, bool fresh_reason) {
  ConnectionState now = FromGrpc(channel.GetState(false));
  bool changed = fresh_reason && now == ConnectionState::kTransientFailure;
  {
    std::lock_guard lock(mu_);
    changed = changed || !any_published_ || published_ != now;
  }
  // Outside the lock, because Probe makes system calls and Publish takes mu_ itself. Two threads
  // may both get here; Publish drops the second report if it says the same.
  if (changed) Publish(now, now == ConnectionState::kTransientFailure ? Probe() : std::string());
  return now;
}

std::string ConnMonitor::last_failure() const {
  std::lock_guard lock(mu_);
  return last_failure_;
}

// Works out a reason by trying the socket itself: stat() first, to tell apart a missing folder, a
// missing file and a file that is no socket, then connect(). Targets of other kinds are not tried
// and get a general reason. Only a successful connect() reaches the end, which blames the HTTP/2
// or TLS set-up.
std::string ConnMonitor::Probe() const {
  if (target_.starts_with("unix-abstract:")) {
    const std::string name = target_.substr(14);
    int err = ConnectUnix(name, true);
    if (err == ECONNREFUSED) {
      return "nothing listens on the abstract socket " + Quote(name) + " (is the gateway running?)";
    }
    if (err != 0) return "cannot connect to the abstract socket " + Quote(name) + ": " + std::strerror(err);
  } else if (std::string path = SocketPathOf(target_); !path.empty()) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        struct stat dir {};
        if (stat(Parent(path).c_str(), &dir) != 0) {
          return "the folder " + Quote(Parent(path)) + " of the gateway's socket does not exist";
        }
        return "the gateway's socket " + Quote(path) + " does not exist (is the gateway running?)";
      }
      return "cannot reach the gateway's socket " + Quote(path) + ": " + std::strerror(err);
    }
    if (!S_ISSOCK(st.st_mode)) return Quote(path) + " is not a socket";
    int err = ConnectUnix(path, false);
    if (err == ECONNREFUSED) {
      return "connection refused on " + Quote(path) +
             ": nothing listens there (a socket file left by a gateway that stopped?)";
    }
    if (err == EACCES || err == EPERM) {
      return "no permission to connect to " + Quote(path) + ": " + std::strerror(err);
    }
    if (err != 0) return "cannot connect to " + Quote(path) + ": " + std::strerror(err);
  } else {
    return "cannot connect to " + Quote(target_) +
           " (the name does not resolve, the connection is refused or the host is unreachable, "
           "or the gateway does not speak HTTP/2 there)";
  }
  // The gateway accepts connections: what failed is above them.
  if (files_.ca.empty()) {
    return "the gateway at " + Quote(target_) + " accepts connections but the HTTP/2 set-up failed";
  }
  return "the gateway at " + Quote(target_) +
         " accepts connections but the TLS handshake failed: check that its certificate chains "
         "to a certificate of the CA file " + Quote(files_.ca) +
         " and that it accepts the application certificate " + Quote(files_.cert) +
         " (signed by a CA it trusts, not expired)";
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
    watch = std::move(watch_);
  }
  // Released after the lock, so that whatever this sets off does not run with mu_ held.
  watch.reset();
  Publish(ConnectionState::kShutdown, "");
}

// Makes the monitor on first use, under the lock so that two threads get the same one. A monitor
// made here knows no credential files, so its Probe speaks of HTTP/2 and not of certificates.
ConnMonitor& MonitorOf(ConnState& conn) {
  std::lock_guard lock(conn.mu);
  if (!conn.monitor) conn.monitor = std::make_shared<ConnMonitor>(conn.target, CredentialFiles{});
  return *conn.monitor;
}

namespace {

// The connection's channel, or null once closed (or for an empty Conn).
std::shared_ptr<grpc::Channel> ChannelOf(const Conn& conn) {
  ConnState* state = ConnAccess::state(conn);
  if (state == nullptr) return nullptr;
  std::lock_guard lock(state->mu);
  // The caller's copy keeps the channel alive if Close drops the connection's own meanwhile.
  return state->channel;
}

}  // namespace

// The state handed to done is read again on delivery, so it may be later than the change that
// ended the wait. If Close ends the wait, done gets an Unavailable error, not kShutdown.
void StartStateWait(const Conn& conn, const Context& ctx, ConnectionState from,
                    Completion<ConnectionState> done) {
  StartChannelWait(conn, ctx, ToGrpc(from), std::nullopt,
                   [conn, done = std::move(done)](Status status) mutable {
                     if (!status.ok()) return done(std::unexpected(std::move(status)));
                     done(GetConnectionState(conn));
                   });
}

namespace {

// Runs functions at steady times, from a thread of its own that sleeps on a
// steady condition variable: the platform's timers, whose thread sleeps until
// a wall-clock time, can run late by the length of a step of the wall clock,
// and the end of an asynchronous wait must not wait for them. The functions
// must be short (they post their work).
class SteadyTimers {
 public:
  using Key = std::pair<SteadyClock::time_point, std::uint64_t>;

  static SteadyTimers& Get() {
    // Never destroyed: its thread runs for the life of the process.
    static SteadyTimers* timers = new SteadyTimers();
    return *timers;
  }

  Key At(SteadyClock::time_point when, std::move_only_function<void()> fn) {
    Key key;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      // The running number keeps timers due at the same moment T distinct, as (T, 0) and (T, 1),
      // and in the order they were added.
      key = {when, next_++};
      due_.emplace(key, std::move(fn));
      first = due_.begin()->first == key;
    }
    // The thread already sleeps until the earliest time: if that is in 10 s, a timer for 5 s must
    // wake it, one for 20 s need not.
    if (first) cv_.notify_one();
    return key;
  }

  // Does not stop or await a function that Run has already taken out, so a function must cope with
  // running after Cancel.
  void Cancel(const Key& key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

 private:
  SteadyTimers() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vlk-timers");
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: while this waits, Cancel may erase the timer the time is in.
      const SteadyClock::time_point when = first->first.first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      // Erased and unlocked before the call, so that the function may itself use At or Cancel,
      // which take mu_.
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::move_only_function<void()>> due_;
  std::uint64_t next_ = 0;
};

// A wait of a connection that is an asynchronous operation like a call: until
// the channel leaves a state, or until a time, or until the context ends;
// Close completes it with Unavailable.
class ChannelWait final : public Tag,
                          public AsyncPending,
                          public std::enable_shared_from_this<ChannelWait> {
 public:
  using Clock = SteadyClock;
  ChannelWait(const Conn& conn, const Context& ctx, std::optional<grpc_connectivity_state> from,
              std::optional<Clock::time_point> until, std::move_only_function<void(Status)> done)
      : conn_(conn), ctx_(ctx), from_(from), until_(until), done_(std::move(done)) {}

  void Start() {
    // The wait's end in elapsed time comes from a steady timer, whether or not
    // the platform's timer (of the armed slice) is on time.
    std::optional<Clock::time_point> end = ContextAccess::state(ctx_).deadline;
    // The earlier end counts: a context deadline in 10 s and until_ in 3 s give 3 s.
    if (until_ && (!end || *until_ < *end)) end = until_;
    if (end) {
      // The weak reference lets a finished wait die before its timer. ctx_.Err() tells the two
      // ends apart: OK if until_ came first, an error if the context's deadline did.
      timer_ = SteadyTimers::Get().At(*end, [weak = weak_from_this()] {
        Post([weak] {
          if (auto self = weak.lock()) self->Finish(self->ctx_.Err());
        });
      });
    }
    ConnState* state = ConnAccess::state(conn_);
    if (state == nullptr || !Register(state, shared_from_this())) {
      if (timer_) SteadyTimers::Get().Cancel(*timer_);
      return DeliverSoon(conn_, ClosedStatus(), std::move(done_));
    }
    // The context's end is delivered from a completion thread, at once.
    ctx_callback_ = ContextAccess::state(ctx_).OnCancel(
        [weak = weak_from_this()] {
          Post([weak] {
            if (auto self = weak.lock()) self->Finish(self->ctx_.Err());
          });
        });
    Arm();
  }

  // Does not call Take, unlike Finish: Conn::Close has already moved the pending operations out.
  void DeliverClosed() override { Deliver(ClosedStatus()); }

  void Proceed(bool) override {
    // Taking the self-reference keeps the object alive to the end of this function and frees
    // armed_ for Arm to set again. The context is checked first, so its error wins over a state
    // change seen at the same time.
    auto keep = std::move(armed_);
    if (finished_) return;
    if (Status err = ctx_.Err(); !err.ok()) return Finish(std::move(err));
    if (until_ && Clock::now() >= *until_) return Finish(Status());
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) return;  // closed: Close delivers
      if (channel->GetState(false) != *from_) return Finish(Status());
    }
    Arm();
  }

 private:
  std::shared_ptr<grpc::Channel> Channel() {
    ConnState* state = ConnAccess::state(conn_);
    std::lock_guard lock(state->mu);
    return state->channel;
  }

  // Waits in slices of at most a second, so that a closed channel is let go
  // of soon even while a wait on it is armed.
  void Arm() {
    auto slice = SliceEnd(ctx_, std::chrono::seconds(1));
    if (until_ && *until_ < slice) slice = *until_;
    // The queue gets only a bare pointer, so the object holds itself until the event comes. This
    // must be set first, as Proceed can run on another thread before the call below returns.
    armed_ = shared_from_this();
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) {
        // No event will come to release the self-reference, which would keep the object alive for
        // good.
        armed_.reset();
        return;
      }
      channel->NotifyOnStateChange(*from_, PlatformTime(slice), CompletionQueue(), HandOver(this));
    } else {
      alarm_.Set(CompletionQueue(), PlatformTime(slice), HandOver(this));
    }
  }

  void Finish(Status status) {
    ConnState* state = ConnAccess::state(conn_);
    // Timer, context, event and Close can race to end the wait; Take lets one of them through, so
    // done_ runs once.
    if (!Take(state, this)) return;
    RunTaken(state, [&] { Deliver(std::move(status)); });
  }

  void Deliver(Status status) {
    // An armed event may still be on the queue; seeing this flag, Proceed only lets go of the
    // object.
    finished_ = true;
    if (timer_) SteadyTimers::Get().Cancel(*timer_);
    ContextAccess::state(ctx_).Remove(ctx_callback_);
    auto done = std::move(done_);
    done(std::move(status));
  }

  Conn conn_;
  Context ctx_;
  std::optional<grpc_connectivity_state> from_;
  std::optional<Clock::time_point> until_;
  std::move_only_function<void(Status)> done_;
  std::uint64_t ctx_callback_ = 0;
  std::optional<SteadyTimers::Key> timer_;  // set before the wait is registered
  grpc::Alarm alarm_;
  std::atomic<bool> finished_{false};
  std::shared_ptr<ChannelWait> armed_;  // while an event of ours is on the queue
};

}  // namespace

// Owned by the waiter and the queued event together, so a StateWaiter can be destroyed while its
// platform wait is still out.
struct StateWaiter::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool out = false;    // a platform wait is out
  bool ended = false;  // and it has ended
};

namespace {

class StateWaitEnded final : public Tag {
 public:
  explicit StateWaitEnded(std::shared_ptr<StateWaiter::Shared> shared) : shared_(std::move(shared)) {}
  void Proceed(bool) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->ended = true;
    }
    shared_->cv.notify_all();
    delete this;
  }

 private:
  std::shared_ptr<StateWaiter::Shared> shared_;
};

}  // namespace

StateWaiter::StateWaiter() : shared_(std::make_shared<Shared>()) {}

// Returns when the channel leaves from or when until passes, without saying which: the caller must
// read the state again. If time runs out first, the platform wait stays out and the next call
// joins it, whatever from that call names.
void StateWaiter::Wait(grpc::Channel& channel, grpc_connectivity_state from,
                       SteadyClock::time_point until) {
  std::unique_lock lock(shared_->mu);
  if (!shared_->out) {
    shared_->out = true;
    shared_->ended = false;
    // Unlocked because the event may come at once, and it takes the same mutex.
    lock.unlock();
    channel.NotifyOnStateChange(from, PlatformTime(until), CompletionQueue(),
                                HandOver(new StateWaitEnded(shared_)));
    lock.lock();
  }
  // A condition variable on the steady clock waits in elapsed time.
  shared_->cv.wait_until(lock, until, [&] { return shared_->ended; });
  if (shared_->ended) shared_->out = false;
}

void StartChannelWait(const Conn& conn, const Context& ctx,
                      std::optional<grpc_connectivity_state> from,
                      std::optional<SteadyClock::time_point> until,
                      std::move_only_function<void(Status)> done) {
  // This reference ends with the statement; the registration and armed_ then keep the wait alive.
  std::make_shared<ChannelWait>(conn, ctx, from, until, std::move(done))->Start();
}

}  // namespace internal

std::string_view ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return "idle";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kReady:
      return "ready";
    case ConnectionState::kTransientFailure:
      return "transient failure";
    case ConnectionState::kShutdown:
      return "shutdown";
  }
  return "unknown";
}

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
  // A reason outlives its state: it is still returned while the channel tries again, and goes once
  // kReady is published.
  return monitor.last_failure();
}

StatusOr<ConnectionState> WaitForConnectionStateChange(const Conn& conn, const Context& ctx,
                                                       ConnectionState from) {
  // Made once for the whole loop, so that successive slices share a platform wait instead of each
  // leaving one behind.
  internal::StateWaiter waiter;
  for (;;) {
    auto channel = internal::ChannelOf(conn);
    if (!channel) {
      // Shutdown is final, so a wait to leave it can only fail.
      if (from == ConnectionState::kShutdown) return std::unexpected(internal::ClosedStatus());
      return ConnectionState::kShutdown;
    }
    ConnectionState now = internal::MonitorOf(*internal::ConnAccess::state(conn)).Observe(*channel);
    // Checked before the context, so a change is reported even if the context has ended too.
    if (now != from) return now;
    if (Status err = ctx.Err(); !err.ok()) return std::unexpected(std::move(err));
    // Slices, so that cancellation and Close are noticed within one.
    waiter.Wait(*channel, internal::ToGrpc(from),
                internal::SliceEnd(ctx, std::chrono::milliseconds(50)));
  }
}

}  // namespace velkora::sdk
