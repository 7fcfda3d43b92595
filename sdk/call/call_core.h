// One call of any kind, from its preparation to its end: what every form of
// call (blocking or not; unary, server, client or bidirectional stream) does
// around the platform's own operations, written once.
//
//   prepare   CallCore(...) with the request encoded (SetRequest) where the
//             call sends one at its start
//   guard     Begin(): the call options applied, the call registered with its
//             connection and context, or the reason it may not start
//   run       the form's own platform operations on context(), with the
//             method as registered on the connection (Method), the messages
//             passed through Outgoing / Receive
//   translate End(platform): the status to report, counted and traced
//   finish    Release(), then RunAfterHooks() where the caller gets the outcome
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/call/call_guard.h"
#include "sdk/observe/call_observation.h"
#include "sdk/status.h"

namespace velkora::sdk::internal {

// The gRPC method type of a kind of call.
grpc::internal::RpcMethod::RpcType RpcTypeOf(CallKind kind);

// A message encoded for sending, with the copy the payload trace keeps.
struct Outgoing {
  Status status;        // an encoding failure: nothing is sent
  std::string payload;  // the encoded message
  std::unique_ptr<google::protobuf::Message> traced;  // only while payloads are traced
};

// Encodes message for sending on conn, keeping a copy while payloads are
// traced.
Outgoing EncodeOutgoing(const Conn& conn, const google::protobuf::Message& message);

// A client stream's end without its one answer (the server ended it with OK
// and sent none), and with more than one.
Status NoAnswer();
Status SecondAnswer();
// A unary call's end with OK but no answer (as the platform's own unary call
// reports it), and with a second message in the answer.
grpc::Status NoUnaryAnswer();
Status SecondUnaryAnswer();

class CallCore {
 public:
  // method is copied only when the connection cannot keep it (closed, or past
  // its registry's bound). The call runs under ctx bounded by the options'
  // timeouts.
  CallCore(const Conn& conn, const Context& ctx, std::string_view method,
           const CallOptions& options, CallKind kind, bool async);
  CallCore(const CallCore&) = delete;
  CallCore& operator=(const CallCore&) = delete;

  // Encodes the request the call sends at its start; a failure is kept and
  // returned by Begin, before anything is sent.
  void SetRequest(const google::protobuf::Message& request);
  // Encodes a message for sending (EncodeOutgoing).
  Outgoing Encode(const google::protobuf::Message& message) const {
    return EncodeOutgoing(conn_, message);
  }

  // Applies the call options and takes the guard: OK, or why the call may
  // not start (which is then its outcome).
  Status Begin();

  grpc::ClientContext& context() { return *call_; }
  CallGuard& guard() { return *guard_; }
  grpc::Channel* channel() const { return guard_->channel(); }
  const std::shared_ptr<grpc::Channel>& shared_channel() const { return guard_->shared_channel(); }
  const Conn& conn() const { return conn_; }
  const Context& ctx() const { return ctx_; }
  const CallOptions& options() const { return options_; }
  // The method, registered on the connection's channel where it could be.
  grpc::internal::RpcMethod Method() const;

  // The request of SetRequest, observed as sent.
  grpc::ByteBuffer TakeRequest();
  // A message of Encode, observed as sent.
  grpc::ByteBuffer Send(Outgoing message);
  // Decodes a received message into *out and observes it; a failure is also
  // the outcome the call is counted with.
  Status Receive(const grpc::ByteBuffer& buffer, google::protobuf::Message* out);

  // The status to report for the platform's (see CallGuard::Translate).
  Status End(const grpc::Status& platform);
  // Replaces the outcome to count (a failure of the library's own side).
  void SetOutcome(const Status& status) { guard_->SetOutcome(status); }
  // Lets go of the connection and the context, and ends the observation.
  void Release();
  // Release, and the platform's call goes too (it holds the channel).
  void Drop();
  // The call options' after hooks (Header, Trailer, Peer).
  void RunAfterHooks();

 private:
  Conn conn_;
  Context ctx_;
  CallOptions options_;
  CallKind kind_;
  bool async_;
  const grpc::internal::RpcMethod* registered_ = nullptr;
  std::string own_method_;  // when not registered
  Status prepared_;
  Outgoing request_;
  // The channel, held until the platform's context below is gone: a started
  // context keeps a reference of its own, and the channel's last reference
  // then always goes here, in this library's code, never inside the
  // platform's context destructor (after a Close, the calls cut short hold
  // the last references, and any of them may drop the last one).
  std::shared_ptr<grpc::Channel> channel_;
  std::optional<grpc::ClientContext> call_{std::in_place};
  std::optional<CallGuard> guard_;
};

}  // namespace velkora::sdk::internal
