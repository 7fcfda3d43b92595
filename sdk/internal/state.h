// Shared state behind Context and Conn handles, and the guard that ties one
// platform call to both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/string_ref.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/internal/observe.h"
#include "sdk/status.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace velkora::sdk::internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable idle;  // signalled when a cancellation has run its callbacks
  bool cancelled = false;
  // While Cancel runs the callbacks (outside mu): the thread that runs them.
  bool running = false;
  std::thread::id runner;
  std::optional<Context::Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> on_cancel;
  // Set on children: the parent and the id of the callback that cancels us.
  std::shared_ptr<ContextState> parent;
  std::uint64_t parent_callback = 0;

  ~ContextState();
  // Registers f to run on cancellation; runs it now (and returns 0) when the
  // context is already cancelled. Callbacks never run under mu, so they may
  // use this context or its relatives (cancel them, drop the last reference to
  // one); they must not block.
  std::uint64_t OnCancel(std::function<void()> f);
  // After it returns, the callback is not running and will not run: while
  // another thread is running the callbacks, this waits for it. Called from
  // within a callback (the thread running them), it does not wait.
  void Remove(std::uint64_t id);
  void Cancel();
  bool IsCancelled();
};

struct ContextAccess {
  static ContextState& state(const Context& ctx) { return *ctx.state_; }
};

// An outcome of an asynchronous operation that is due but not yet delivered.
// It sits in its connection's pending set; whoever takes it out of the set
// (the operation's own completion, or Close) delivers it.
class AsyncPending {
 public:
  virtual ~AsyncPending() = default;
  // Close took it: deliver Unavailable. Runs once, on a completion thread or
  // on the thread of a Close called from one.
  virtual void DeliverClosed() = 0;
};

// An asynchronous stream that is open. Close ends it even while nothing of it
// is pending, so that it lets go of the connection at once.
class AsyncOpenStream {
 public:
  virtual ~AsyncOpenStream() = default;
  // Runs on the thread of Close, with no lock held; runs no user code.
  virtual void EndClosed() = 0;
};

// A completion thread, as the connections whose outcomes it delivers see it.
struct Deliverer {
  // Set while the thread waits inside a Close for the completions of a
  // connection to return: a completion it is running goes no further until
  // that Close has returned.
  std::atomic<bool> in_close{false};
};
class ConnMonitor;

struct ConnState {
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;  // null once closed
  bool closed = false;
  std::unordered_set<grpc::ClientContext*> calls;
  std::string target;
  // Connection state and its reasons, the socket watch (sdk/internal/monitor.h).
  std::shared_ptr<ConnMonitor> monitor;

  // Asynchronous outcomes not yet taken, and how many taken ones are being
  // delivered right now, with the completion thread of each that has begun;
  // Close waits until the last of them has returned (sdk/async.cc tells which
  // it does not wait for).
  std::unordered_map<AsyncPending*, std::shared_ptr<AsyncPending>> pending;
  int delivering = 0;
  std::vector<const Deliverer*> delivering_on;
  std::condition_variable delivered;
  std::unordered_map<AsyncOpenStream*, std::weak_ptr<AsyncOpenStream>> open_streams;
  // Method paths registered on the channel for the asynchronous calls, per
  // kind (unary, server streaming): the channel then prepares their headers
  // once instead of per call.
  std::map<std::string, std::unique_ptr<grpc::internal::RpcMethod>, std::less<>> methods[2];
  // The trace asked for when the connection was built, and its statistics.
  std::shared_ptr<Observer> observer;
};

// Delivers the outcomes Close took from conn (already counted in
// conn.delivering) and waits until no completion of conn runs any more on
// another thread.
void CompleteClosed(ConnState& conn, std::vector<std::shared_ptr<AsyncPending>> taken);

struct ConnAccess {
  static ConnState* state(const Conn& conn) { return conn.state_.get(); }
  static std::shared_ptr<ConnState>& shared(Conn& conn) { return conn.state_; }
};

// A connection over channel, observed by observer (whose trace started with
// the dial), the channel's state last reported to it (-1: none).
Conn MakeConn(std::shared_ptr<grpc::Channel> channel, std::string target,
              std::shared_ptr<Observer> observer, int last_state);

// Registers a platform call with its connection (so Close can end it) and with
// its call context (so Cancel can end it) for as long as the guard lives.
// It also observes the call for the trace and the statistics: the start here,
// the messages as the call reports them, the outcome from Translate (or a
// refused start), and the end at the first Release.
class CallGuard {
 public:
  CallGuard(const Conn& conn, const Context& ctx, grpc::ClientContext& call,
            const CallInfo& info = {});
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Why the call may not start (closed connection, ended context), or OK.
  const Status& start_status() const { return start_; }
  grpc::Channel* channel() const { return channel_.get(); }
  const std::shared_ptr<grpc::Channel>& shared_channel() const { return channel_; }

  // The status to report for what the platform returned: a call that Close or
  // the context cut short reports why, not the platform's bare Cancelled.
  // It is also the outcome the call is counted and traced with.
  Status Translate(const Status& platform) const;
  // Replaces the outcome to count (a reply that then failed to decode).
  void SetOutcome(const Status& status) { outcome_ = status; }

  // A message sent or received (encoded size; the message, for the payload
  // trace, where it is at hand).
  void Sent(std::size_t bytes, const google::protobuf::Message* message = nullptr) {
    observation_.Sent(message, bytes);
  }
  void Received(std::size_t bytes, const google::protobuf::Message* message = nullptr) {
    observation_.Received(message, bytes);
  }
  void SetAttempts(int attempts) { observation_.SetAttempts(attempts); }

  // Drops every registration now and ends the observation (idempotent).
  void Release();

 private:
  ConnState* conn_;
  ContextState* ctx_;
  grpc::ClientContext* call_;
  std::shared_ptr<grpc::Channel> channel_;
  std::uint64_t ctx_callback_ = 0;
  bool registered_ = false;
  Status start_;
  Status TranslateStatus(const Status& platform) const;
  mutable Status outcome_{StatusCode::UNKNOWN, "the call ended without a status"};
  CallObservation observation_;
};

// Routes the platform's own log lines away from the user's terminal.
void QuietPlatformLogs();

// Brings glibc's allocator, once per process, to the thresholds it adopts by
// itself after a large block is freed, so that gRPC's read buffers are reused
// instead of returned to the kernel and faulted in again per message.
void PrimeHeapForReads();

Status ClosedStatus();

Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in);

// Applies the call options to a call before it starts, or after it ended.
void ApplyBefore(const CallOptions& options, grpc::ClientContext& call);
void ApplyAfter(const CallOptions& options, const grpc::ClientContext& call);

}  // namespace velkora::sdk::internal
