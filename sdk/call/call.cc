#include "sdk/call/call.h"

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/support/sync_stream.h>

#include "sdk/call/call_core.h"
#include "sdk/call/retry.h"

namespace velkora::sdk::internal {

Status UnaryCall(const Conn& conn, const Context& ctx, const char* method,
                 const google::protobuf::Message& request,
                 google::protobuf::Message* response, const CallOptions& options) {
  if (const opt::Retry* retry = FindRetry(options)) {
    return RetryUnaryCall(conn, ctx, method, request, response, options, *retry);
  }
  response->Clear();
  CallCore call(conn, ctx, method, options, CallKind::kUnary, false);
  call.SetRequest(request);
  if (Status s = call.Begin(); !s.ok()) return s;
  // The answer is read as a stream is, on the same unary method, so that a
  // second message is seen (the platform's unary call waits for the status
  // behind it, which may never come) and ends the call at once.
  grpc::ByteBuffer answer;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          call.channel(), call.Method(), &call.context(), call.TakeRequest()));
  // The header first, alone: the platform refuses an encoding it does not
  // accept when the header arrives, and a message read with the header may
  // be inflated before that.
  reader->WaitForInitialMetadata();
  const bool answered = reader->Read(&answer);
  bool second = false;
  if (answered) {
    grpc::ByteBuffer extra;
    second = reader->Read(&extra);
    if (second) call.context().TryCancel();
  }
  grpc::Status platform = reader->Finish();
  if (platform.ok() && !answered) platform = NoUnaryAnswer();
  Status status = call.End(platform);
  if (second) {
    status = SecondUnaryAnswer();
    call.SetOutcome(status);
  }
  if (status.ok()) status = call.Receive(answer, response);
  reader.reset();
  call.Release();
  call.RunAfterHooks();
  return status;
}

}  // namespace velkora::sdk::internal
