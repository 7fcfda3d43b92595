#include "sdk/call/call_guard.h"

#include <mutex>
#include <utility>

#include <grpcpp/client_context.h>

#include "sdk/transport/conn_state.h"
#include "sdk/base/context_state.h"

namespace velkora::sdk::internal {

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
  // The platform converts a deadline once, when the call starts: given on its
  // monotonic clock, a wall-clock step changes nothing.
  if (auto deadline = ctx_->deadline) call.set_deadline(PlatformTime(*deadline));
  {
    std::lock_guard lock(conn_->mu);
    if (conn_->closed) {
      start_ = ClosedStatus();
      outcome_ = start_;
      return;
    }
    link_.call = call_;
    conn_->calls.Add(&link_);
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
      conn_->calls.Remove(&link_);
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
  // Close sets it before it cancels the calls.
  if (conn_->closed.load()) return ClosedStatus();
  if (ctx_->IsCancelled()) return Status(StatusCode::CANCELLED, "context canceled");
  return platform;
}

}  // namespace velkora::sdk::internal
