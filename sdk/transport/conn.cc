#include "sdk/conn.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "sdk/observe/observer.h"
#include "sdk/observe/platform_logs.h"
#include "sdk/observe/trace_config.h"
#include "sdk/transport/monitor.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/platform.h"

namespace velkora::sdk {
namespace internal {

Status ClosedStatus() {
  return Status(StatusCode::UNAVAILABLE, "connection closed");
}

const grpc::internal::RpcMethod* ConnState::Registered(std::string_view path,
                                                       grpc::internal::RpcMethod::RpcType type) {
  constexpr std::size_t kMaxRegisteredMethods = 1024;
  auto& table = methods[type];
  std::lock_guard lock(mu);
  if (!channel) return nullptr;
  auto it = table.find(path);
  if (it == table.end()) {
    if (table.size() >= kMaxRegisteredMethods) return nullptr;
    it = table.emplace(std::string(path), nullptr).first;
    it->second = std::make_unique<grpc::internal::RpcMethod>(it->first.c_str(), type, channel);
  }
  return it->second.get();
}

Conn MakeConn(std::shared_ptr<grpc::Channel> channel, std::string target,
              std::shared_ptr<Observer> observer, std::shared_ptr<ConnMonitor> monitor) {
  PrimeHeapForReads();
  Conn conn;
  auto& state = ConnAccess::shared(conn);
  state = std::make_shared<ConnState>();
  state->channel = std::move(channel);
  state->target = std::move(target);
  state->observer = std::move(observer);
  state->monitor = std::move(monitor);
  if (state->observer->config().connection) ConnMonitor::Follow(state);
  return conn;
}

}  // namespace internal

Conn Conn::FromChannel(std::shared_ptr<grpc::Channel> channel, std::string target) {
  const internal::TraceConfig trace = internal::ReadTraceConfig();
  internal::PlatformLogs(trace);
  return internal::MakeConn(std::move(channel), std::move(target),
                            std::make_shared<internal::Observer>(trace), nullptr);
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
    state_->delivering += static_cast<int>(taken.size());
    for (auto& [key, stream] : state_->open_streams) {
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

// Declared with the statistics (sdk/observe.h), kept where the connection is.
Statistics GetStatistics(const Conn& conn) {
  internal::ConnState* state = internal::ConnAccess::state(conn);
  if (state == nullptr || !state->observer) return {};
  return state->observer->Snapshot(state->target);
}

bool Conn::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

const std::string& Conn::target() const {
  static const std::string kNone;
  return state_ ? state_->target : kNone;
}

}  // namespace velkora::sdk
