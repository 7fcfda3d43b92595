#include "sdk/call/call.h"

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include "sdk/call/call_core.h"
#include "sdk/call/platform_call.h"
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
  // behind it, which may never come) and ends the call at once. The
  // operations are the asynchronous call's (platform_call.h and
  // async_call.cc say why each is where it is), each waited for on a queue
  // of the call's own.
  std::unique_ptr<grpc::CompletionQueue> cq = PlatformAccess::PluckQueue();
  grpc::internal::Call platform_call =
      PlatformAccess::CreateCall(call.channel(), call.Method(), &call.context(), cq.get());
  auto perform = [&](auto& ops) {
    platform_call.PerformOps(&ops);
    return PlatformAccess::Pluck(*cq, &ops);
  };
  UnaryOps ops;
  // The request sent and closed and the header read, in one batch; the
  // answer is read only after it, and whatever its outcome.
  ops.PrepareStart(&call.context(), call.TakeRequest());
  perform(ops.start);
  grpc::ByteBuffer answer;
  ops.PrepareRead(&answer);
  const bool answered = perform(ops.read);
  // The status, and after an answer, a second answer looked for if the
  // status is late (platform_call.h says why).
  grpc::Status platform;
  ops.PrepareFinish(&call.context(), &platform);
  platform_call.PerformOps(&ops.finish);
  const bool status_came =
      answered && PlatformAccess::PluckUntil(*cq, &ops.finish, UnaryOps::GraceEnd());
  bool second = false;
  if (!status_came) {
    if (answered) {
      grpc::ByteBuffer extra;
      ops.PrepareRead(&extra);
      second = perform(ops.read);
      if (second) call.context().TryCancel();
    }
    PlatformAccess::Pluck(*cq, &ops.finish);
  }
  if (platform.ok() && !answered) platform = NoUnaryAnswer();
  Status status = call.End(platform);
  if (second) {
    status = SecondUnaryAnswer();
    call.SetOutcome(status);
  }
  if (status.ok()) status = call.Receive(answer, response);
  cq.reset();
  call.Release();
  call.RunAfterHooks();
  return status;
}

}  // namespace velkora::sdk::internal
