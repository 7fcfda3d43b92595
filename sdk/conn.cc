#include "sdk/conn.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "sdk/internal/observe.h"
#include "sdk/internal/monitor.h"
#include "sdk/internal/state.h"

namespace velkora::sdk {
namespace internal {

void QuietPlatformLogs() { PlatformLogs(false, 0); }

void PrimeHeapForReads() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC reads a busy connection into 64 KiB buffers, a batch of them at a
    // time, and frees each as soon as the messages in it are decoded. With
    // glibc's initial thresholds a freed buffer at the top of the heap is
    // handed back to the kernel and the next read maps it in again: a system
    // call and 16 page faults per 64 KiB, most of the time of a long stream,
    // or none of it, depending only on where earlier allocations left the
    // top of the heap. glibc raises its thresholds by itself once a program
    // frees a large block it had mapped (mmap threshold to the block's size,
    // trim threshold to twice that); freeing one block of kReadAhead (about
    // the most gRPC reads ahead on a connection) brings that about at the
    // first connection instead of by chance. Thresholds the program chose
    // (mallopt, GLIBC_TUNABLES) turn the adjustment off and stay as set.
    constexpr std::size_t kReadAhead = std::size_t{16} << 20;
    void* block = std::malloc(kReadAhead);
    // Keep the compiler from eliding the pair.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
  });
#endif
}

Status ClosedStatus() {
  return Status(StatusCode::UNAVAILABLE, "connection closed");
}

CallGuard::CallGuard(const Conn& conn, const Context& ctx, grpc::ClientContext& call,
                     const CallInfo& info)
    : conn_(ConnAccess::state(conn)), ctx_(&ContextAccess::state(ctx)), call_(&call),
      observation_(conn_ != nullptr ? conn_->observer.get() : nullptr, info) {
  if (conn_ == nullptr) {
    start_ = Status(StatusCode::FAILED_PRECONDITION, "client has no connection");
    return;
  }
  if (Status err = ctx.Err(); !err.ok()) {
    start_ = std::move(err);
    outcome_ = start_;
    return;
  }
  if (auto deadline = ctx.deadline()) call.set_deadline(*deadline);
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->closed) {
      start_ = ClosedStatus();
      outcome_ = start_;
      return;
    }
    conn_->calls.insert(call_);
    channel_ = conn_->channel;
    registered_ = true;
  }
  // A context cancelled from here on cancels the platform call; TryCancel
  // before the call starts makes it fail as soon as it starts.
  ctx_callback_ = ctx_->OnCancel([c = call_] { c->TryCancel(); });
}

CallGuard::~CallGuard() { Release(); }

void CallGuard::Release() {
  if (registered_) {
    registered_ = false;
    ctx_->Remove(ctx_callback_);
    {
      std::lock_guard lock(conn_->mu);
      conn_->calls.erase(call_);
    }
    channel_.reset();
  }
  observation_.Finish(outcome_);
}

Status CallGuard::Translate(const Status& platform) const {
  outcome_ = TranslateStatus(platform);
  return outcome_;
}

Status CallGuard::TranslateStatus(const Status& platform) const {
  if (platform.code() != StatusCode::CANCELLED) return platform;
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->closed) return ClosedStatus();
  }
  if (ctx_->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
  return platform;
}

Conn MakeConn(std::shared_ptr<grpc::Channel> channel, std::string target,
              std::shared_ptr<Observer> observer, int last_state) {
  PrimeHeapForReads();
  Conn conn;
  auto& state = ConnAccess::shared(conn);
  state = std::make_shared<ConnState>();
  state->channel = std::move(channel);
  state->target = std::move(target);
  state->observer = std::move(observer);
  if (state->observer->config().connection) WatchConnection(state, last_state);
  return conn;
}

}  // namespace internal

Conn Conn::FromChannel(std::shared_ptr<grpc::Channel> channel, std::string target) {
  const internal::TraceConfig trace = internal::ReadTraceConfig();
  internal::PlatformLogs(trace.grpc, trace.grpc_severity);
  // -1 is no grpc_connectivity_state; dialTarget passes the state it last saw instead.
  return internal::MakeConn(std::move(channel), std::move(target),
                            std::make_shared<internal::Observer>(trace), -1);
}

Status Conn::Close() const {
  if (!state_) return Status(StatusCode::FAILED_PRECONDITION, "no connection to close");
  std::shared_ptr<grpc::Channel> dropped;
  std::vector<std::shared_ptr<internal::AsyncPending>> taken;
  std::vector<std::shared_ptr<internal::AsyncOpenStream>> streams;
  std::shared_ptr<internal::ConnMonitor> monitor;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      return Status(StatusCode::FAILED_PRECONDITION, "connection is closing");
    }
    state_->closed = true;
    dropped = std::move(state_->channel);
    monitor = state_->monitor;
    // Under the lock, so that no call's context is destroyed meanwhile; the
    // platform's cancellation only marks the call and runs no code of ours.
    for (grpc::ClientContext* call : state_->calls) call->TryCancel();
    taken.reserve(state_->pending.size());
    for (auto& [key, pending] : state_->pending) taken.push_back(std::move(pending));
    state_->pending.clear();
    // Raised under the lock that empties pending, so no thread holding it finds these operations
    // in neither place.
    state_->delivering += static_cast<int>(taken.size());
    for (auto& [key, stream] : state_->open_streams) {
      // A stream whose last owner has let go yields null here and needs no ending.
      if (auto open = stream.lock()) streams.push_back(std::move(open));
    }
  }
  if (monitor) monitor->Closed();
  for (auto& stream : streams) stream->EndClosed();
  streams.clear();
  // The channel dies with its last user: here, or when the calls that were
  // just cancelled return and release their guards.
  dropped.reset();
  internal::CompleteClosed(*state_, std::move(taken));
  return Status();
}

bool Conn::closed() const {
  // An empty Conn counts as closed here, though Close on it fails.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

const std::string& Conn::target() const {
  static const std::string kNone;
  return state_ ? state_->target : kNone;
}

}  // namespace velkora::sdk
