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

#include <memory>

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
};

namespace velkora::sdk::internal {

using PlatformAccess = grpc::internal::BlockingUnaryCallImpl<PlatformCallAccess, PlatformCallAccess>;

// The operations of a unary call read as a stream: the start (the request
// sent and closed, and the header read, in one batch), a message read (the
// answer, then a second one looked for), and the status.
struct UnaryOps {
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
