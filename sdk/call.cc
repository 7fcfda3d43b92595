/*
 * Makes one blocking unary call: a CallCore encodes the request, opens the guard, sends raw bytes
 * and decodes the answer, unless the options hold a retry policy, which sends everything to
 * RetryUnaryCall.
 */
#include "sdk/internal/call.h"

#include <grpcpp/channel.h>
#include <grpcpp/impl/client_unary_call.h>

#include "sdk/internal/call_core.h"
#include "sdk/internal/retry.h"

namespace velkora::sdk::internal {

Status UnaryCall(const Conn& conn, const Context& ctx, const char* method,
                 const google::protobuf::Message& request,
                 google::protobuf::Message* response, const CallOptions& options) {
  if (FindRetryPolicy(options)) return RetryUnaryCall(conn, ctx, method, request, response, options);
  response->Clear();
  CallCore call(conn, ctx, method, options, CallKind::kUnary, false);
  call.SetRequest(request);
  if (Status s = call.Begin(); !s.ok()) return s;
  grpc::ByteBuffer answer;
  grpc::Status platform = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      call.channel(), call.Method(), &call.context(), call.TakeRequest(), &answer);
  Status status = call.End(platform);
  // Comes after End, which records the platform's outcome, and before Release, which reports it,
  // so that a decoding error replaces the OK in time.
  if (status.ok()) status = call.Receive(answer, response);
  call.Release();
  call.RunAfterHooks();
  return status;
}

}  // namespace velkora::sdk::internal
