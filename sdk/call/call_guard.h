// The guard that ties one platform call to its connection and its call
// context, and observes it (defined in sdk/call/call_guard.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <google/protobuf/message.h>

#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/observe/call_observation.h"
#include "sdk/status.h"
#include "sdk/transport/conn_state.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace velkora::sdk::internal {

struct ContextState;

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
  CallLink link_;  // in the connection's list while registered_
  std::shared_ptr<grpc::Channel> channel_;
  std::uint64_t ctx_callback_ = 0;
  bool registered_ = false;
  Status start_;
  Status TranslateStatus(const Status& platform) const;
  mutable Status outcome_{StatusCode::UNKNOWN, "the call ended without a status"};
  CallObservation observation_;
};

}  // namespace velkora::sdk::internal
