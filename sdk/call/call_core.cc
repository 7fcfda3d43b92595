/*
 * Carries a single call from preparation to end, around platform operations that its caller
 * performs. The constructor and SetRequest only prepare; Begin creates the guard, which Send,
 * Receive and End then use without checking, so they need a successful Begin first. Failures
 * gather in the guard's outcome, which Release hands to the observation, so End and Receive belong
 * before it. The after hooks take the client context, so they must run before Drop destroys it.
 */
#include "sdk/call/call_core.h"

#include <utility>

#include "sdk/base/call_options.h"
#include "sdk/call/codec.h"
#include "sdk/transport/conn_state.h"

namespace velkora::sdk::internal {

grpc::internal::RpcMethod::RpcType RpcTypeOf(CallKind kind) {
  switch (kind) {
    case CallKind::kUnary: return grpc::internal::RpcMethod::NORMAL_RPC;
    case CallKind::kServerStream: return grpc::internal::RpcMethod::SERVER_STREAMING;
    case CallKind::kClientStream: return grpc::internal::RpcMethod::CLIENT_STREAMING;
    case CallKind::kBidiStream: return grpc::internal::RpcMethod::BIDI_STREAMING;
  }
  return grpc::internal::RpcMethod::NORMAL_RPC;
}

CallCore::CallCore(const Conn& conn, const Context& ctx, std::string_view method,
                   const CallOptions& options, CallKind kind, bool async)
    : conn_(conn), ctx_(Bounded(ctx, options)), options_(options), kind_(kind), async_(async) {
  if (ConnState* state = ConnAccess::state(conn_)) {
    registered_ = state->Registered(method, RpcTypeOf(kind));
  }
  if (registered_ == nullptr) own_method_ = method;
}

void CallCore::SetRequest(const google::protobuf::Message& request) {
  request_ = Encode(request);
  // Only an earlier success is overwritten, so the first failure is the one Begin returns.
  if (prepared_.ok()) prepared_ = request_.status;
}

Outgoing EncodeOutgoing(const Conn& conn, const google::protobuf::Message& message) {
  Outgoing out;
  out.status = Encode(message, &out.payload);
  ConnState* state = ConnAccess::state(conn);
  if (out.status.ok() && state != nullptr && state->observer &&
      state->observer->config().payload) {
    out.traced.reset(message.New());
    out.traced->CopyFrom(message);
  }
  return out;
}

Status NoAnswer() {
  return Status(StatusCode::INTERNAL, "the server ended the call with OK but sent no answer");
}

Status SecondAnswer() {
  return Status(StatusCode::INTERNAL, "the server sent more than one answer to a client stream");
}

grpc::Status NoUnaryAnswer() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
}

Status SecondUnaryAnswer() {
  return Status(StatusCode::INTERNAL,
                "the gateway sent more than one message in answer to a unary call");
}

grpc::internal::RpcMethod CallCore::Method() const {
  if (registered_ != nullptr) return *registered_;
  // The result points into own_method_, so it must not outlive this object.
  return grpc::internal::RpcMethod(own_method_.c_str(), RpcTypeOf(kind_));
}

Status CallCore::Begin() {
  // An encoding failure leaves here with guard_ still empty, which is why Release tests it.
  if (!prepared_.ok()) return prepared_;
  ApplyBefore(options_, *call_);
  const std::string_view method =
      registered_ != nullptr ? std::string_view(registered_->name()) : own_method_;
  guard_.emplace(conn_, ctx_, *call_, CallInfo{method, kind_, async_});
  channel_ = guard_->shared_channel();
  return guard_->start_status();
}

grpc::ByteBuffer CallCore::TakeRequest() { return Send(std::move(request_)); }

grpc::ByteBuffer CallCore::Send(Outgoing message) {
  // The size is read before the payload is moved into the buffer.
  guard_->Sent(message.payload.size(), message.traced.get());
  return ToBuffer(std::move(message.payload));
}

Status CallCore::Receive(const grpc::ByteBuffer& buffer, google::protobuf::Message* out) {
  Status status = Decode(buffer, out);
  if (status.ok()) {
    guard_->Received(buffer.Length(), out);
  } else {
    // Overrides the outcome End stored, so a call that ended OK with an unreadable answer is
    // counted as failed.
    guard_->SetOutcome(status);
  }
  return status;
}

Status CallCore::End(const grpc::Status& platform) {
  return guard_->Translate(Status::FromGrpc(platform));
}

void CallCore::Release() {
  if (guard_) guard_->Release();
}

void CallCore::Drop() {
  // The guard goes first: its connection link and cancel callback point at the client context,
  // which must outlive them.
  guard_.reset();
  call_.reset();
  channel_.reset();
}

void CallCore::RunAfterHooks() {
  if (call_) ApplyAfter(options_, *call_);
}

}  // namespace velkora::sdk::internal
