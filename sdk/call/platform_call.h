// A unary call through the platform's own call operations, for the two unary
// paths (blocking: call.cc; asynchronous: async_call.cc), which read the
// answer as a stream is read but start it with one batch fewer than the
// platform's stream readers do.
//
// The platform's readers send the request in one batch and read the header
// in another. gRPC's own unary readers (ClientAsyncResponseReader,
// BlockingUnaryCallImpl) put the two in one batch, from the channel's call
// and grpc::internal::CallOpSet. Creating the call, reading the context's
// initial metadata and the pluckable queue are private to gRPC's own
// classes, among them every specialisation of
// grpc::internal::BlockingUnaryCallImpl; the specialisation below, for a
// type of this library's alone, is the one way in, and it only forwards to
// them (written against gRPC C++ 1.51, the version the library is built
// with).
#pragma once

#include <chrono>
#include <memory>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/call.h>
#include <grpcpp/impl/call_op_set.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>

namespace velkora::sdk::internal {
struct PlatformCallAccess;  // never defined: it names the specialisation only
}  // namespace velkora::sdk::internal

template <>
class grpc::internal::BlockingUnaryCallImpl<velkora::sdk::internal::PlatformCallAccess,
                                            velkora::sdk::internal::PlatformCallAccess> {
 public:
  static grpc::internal::Call CreateCall(grpc::ChannelInterface* channel,
                                         const grpc::internal::RpcMethod& method,
                                         grpc::ClientContext* context, grpc::CompletionQueue* cq) {
    return channel->CreateCall(method, context, cq);
  }
  template <class Ops>
  static void SendInitialMetadata(Ops& ops, grpc::ClientContext* context) {
    ops.SendInitialMetadata(&context->send_initial_metadata_, context->initial_metadata_flags());
  }
  static std::unique_ptr<grpc::CompletionQueue> PluckQueue() {
    return std::unique_ptr<grpc::CompletionQueue>(new grpc::CompletionQueue(
        grpc_completion_queue_attributes{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_PLUCK,
                                         GRPC_CQ_DEFAULT_POLLING, nullptr}));
  }
  static bool Pluck(grpc::CompletionQueue& cq, grpc::internal::CompletionQueueTag* ops) {
    return cq.Pluck(ops);
  }
  // Waits for ops until deadline: whether they completed by then (their
  // outcome is then in what they were prepared with, as a status's is).
  static bool PluckUntil(grpc::CompletionQueue& cq, grpc::internal::CompletionQueueTag* ops,
                         gpr_timespec deadline) {
    const grpc_event ev = grpc_completion_queue_pluck(cq.cq(), ops, deadline, nullptr);
    if (ev.type != GRPC_OP_COMPLETE) return false;
    bool ok = ev.success != 0;
    void* ignored = ops;
    // An interceptor of the platform's that keeps the event hands it back later.
    if (!ops->FinalizeResult(&ignored, &ok)) cq.Pluck(ops);
    return true;
  }
};

namespace velkora::sdk::internal {

using PlatformAccess = grpc::internal::BlockingUnaryCallImpl<PlatformCallAccess, PlatformCallAccess>;

// The operations of a unary call read as a stream: the start (the request
// sent and closed, and the header read, in one batch), a message read (the
// answer, and a second one looked for when the status is late), and the
// status.
//
// The platform holds a status back while a message it has received is
// unread, so a status that comes after the answer means there was no second
// answer. The status of an answer whose end came with it is there at once;
// only a status that has not come within kStatusGrace is worth a second read
// (one batch more), which takes a second answer as soon as it comes and ends
// the call with it. The read and the status are not one batch: the batch
// would complete only with the status, which a gateway that sends two
// answers and stops never sends.
struct UnaryOps {
  static constexpr std::chrono::milliseconds kStatusGrace{1};
  // The platform's time kStatusGrace from now.
  static gpr_timespec GraceEnd() {
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                        gpr_time_from_millis(kStatusGrace.count(), GPR_TIMESPAN));
  }

  using Start = grpc::internal::CallOpSet<
      grpc::internal::CallOpSendInitialMetadata, grpc::internal::CallOpSendMessage,
      grpc::internal::CallOpClientSendClose, grpc::internal::CallOpRecvInitialMetadata>;
  using Read = grpc::internal::CallOpSet<grpc::internal::CallOpRecvMessage<grpc::ByteBuffer>>;
  using Finish = grpc::internal::CallOpSet<grpc::internal::CallOpClientRecvStatus>;

  // Sets up the start: request sent with the context's initial metadata and
  // closed, and the header read into the context.
  void PrepareStart(grpc::ClientContext* context, const grpc::ByteBuffer& request) {
    PlatformAccess::SendInitialMetadata(start, context);
    // A ByteBuffer's serialisation is a copy of its slices' references: it
    // does not fail.
    [[maybe_unused]] const grpc::Status copied = start.SendMessage(request);
    start.ClientSendClose();
    start.RecvInitialMetadata(context);
  }
  void PrepareRead(grpc::ByteBuffer* into) { read.RecvMessage(into); }
  void PrepareFinish(grpc::ClientContext* context, grpc::Status* status) {
    finish.ClientRecvStatus(context, status);
  }

  Start start;
  Read read;
  Finish finish;
};

}  // namespace velkora::sdk::internal
