#include "sdk/internal/call.h"

#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "sdk/internal/retry.h"
#include "sdk/internal/state.h"

namespace velkora::sdk::internal {

Status Encode(const google::protobuf::Message& message, std::string* out) {
  out->clear();
  if (!message.SerializeToString(out)) {
    return Status(StatusCode::INTERNAL,
                  "cannot encode " + message.GetTypeName() + ": message is incomplete");
  }
  // Serialising does not refuse invalid UTF-8 in string fields, parsing does:
  // read the bytes back so that nothing invalid is ever sent.
  std::unique_ptr<google::protobuf::Message> check(message.New());
  if (!check->ParseFromString(*out)) {
    out->clear();
    return Status(StatusCode::INTERNAL, "cannot encode " + message.GetTypeName() +
                                            ": a string field holds invalid UTF-8");
  }
  return Status();
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Status Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  grpc::ByteBuffer copy(buffer);
  grpc::ProtoBufferReader reader(&copy);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    message->Clear();
    return Status(StatusCode::INTERNAL,
                  "cannot decode " + message->GetTypeName() +
                      ": malformed message or a string field with invalid UTF-8");
  }
  return Status();
}

Status UnaryCall(const Conn& conn, const Context& ctx, const char* method,
                 const google::protobuf::Message& request,
                 google::protobuf::Message* response, const CallOptions& options) {
  if (FindRetryPolicy(options)) return RetryUnaryCall(conn, ctx, method, request, response, options);
  response->Clear();
  std::string payload;
  if (Status s = Encode(request, &payload); !s.ok()) return s;

  grpc::ClientContext call;
  ApplyBefore(options, call);
  CallGuard guard(conn, ctx, call, CallInfo{method});
  if (!guard.start_status().ok()) return guard.start_status();

  guard.Sent(payload.size(), &request);
  grpc::Slice slice(std::move(payload));
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::Status platform = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      guard.channel(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC),
      &call, request_buffer, &response_buffer);
  Status status = guard.Translate(Status::FromGrpc(platform));
  if (status.ok()) {
    status = Decode(response_buffer, response);
    if (status.ok()) {
      guard.Received(response_buffer.Length(), response);
    } else {
      guard.SetOutcome(status);
    }
  }
  guard.Release();
  ApplyAfter(options, call);
  return status;
}

}  // namespace velkora::sdk::internal
