/*
 * Exposes a table of handlers as a gRPC service without generated service code. Messages cross the
 * gRPC boundary as raw byte buffers, and the codec turns them into protobuf messages only where a
 * handler supplies or returns one. The constructor of TableService registers a path for each
 * served entry; a unary call then runs through Unary, and a server stream through a WriterStream
 * that lives as long as its handler runs. Handler errors are converted to gRPC statuses on the way
 * out.
 */
#include "sdk/server.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "sdk/internal/codec.h"

namespace velkora::sdk {
namespace {

// Only the code and the message are carried over.
grpc::Status ToGrpc(const Status& status) {
  return grpc::Status(status.code(), status.message());
}

StatusOr<grpc::ByteBuffer> ToBuffer(const google::protobuf::Message& message) {
  std::string payload;
  if (Status s = internal::Encode(message, &payload); !s.ok()) return std::unexpected(s);
  grpc::Slice slice(std::move(payload));
  // The buffer takes its own reference to the slice, so the local slice may go out of scope.
  return grpc::ByteBuffer(&slice, 1);
}

Context ServerCallContext(const grpc::ServerContext& call) {
  Context ctx;
  auto deadline = call.deadline();
  // gRPC reports a call without a deadline as a time in the far future. Whatever lies more than
  // about a hundred years ahead is therefore treated as none, and the context stays without a
  // deadline.
  if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100)) {
    return ctx.WithDeadline(deadline);
  }
  return ctx;
}

// The server side of a server-streaming call: the one request was read before
// the handler runs and is handed out by the first RecvMsg.
class WriterStream final : public ServerStream {
 public:
  // The pointers are borrowed from gRPC and are valid only while the handler runs.
  WriterStream(grpc::ServerContext* call, const grpc::ByteBuffer* request,
               grpc::ServerWriter<grpc::ByteBuffer>* writer)
      : call_(call), request_(request), writer_(writer), ctx_(ServerCallContext(*call)) {}

  Status SetHeader(const Metadata& header) override {
    // Metadata from repeated calls adds up until the header goes out; after that, additions could
    // no longer reach the client.
    if (header_sent_) return Status(StatusCode::FAILED_PRECONDITION, "header already sent");
    for (const auto& [k, v] : header) call_->AddInitialMetadata(k, v);
    return Status();
  }
  Status SendHeader(const Metadata& header) override {
    if (Status s = SetHeader(header); !s.ok()) return s;
    writer_->SendInitialMetadata();
    header_sent_ = true;
    return Status();
  }
  void SetTrailer(const Metadata& trailer) override {
    // Trailers travel with the final status, so they can be added until the handler returns.
    for (const auto& [k, v] : trailer) call_->AddTrailingMetadata(k, v);
  }
  const Context& context() const override { return ctx_; }
  Status SendMsg(const google::protobuf::Message& message) override {
    auto buffer = ToBuffer(message);
    if (!buffer) return buffer.error();
    // The first Write also sends the initial metadata, so the header counts as sent from here,
    // even if the write fails. An encoding error returns earlier and leaves the header open.
    header_sent_ = true;
    if (!writer_->Write(*buffer)) return Status(StatusCode::UNAVAILABLE, "the client went away");
    return Status();
  }
  StatusOr<bool> RecvMsg(google::protobuf::Message* message) override {
    if (request_ == nullptr) return false;
    // Cleared before decoding, so the request is handed out at most once: a call after a failed
    // decode returns false, the end of the stream, rather than trying again.
    const grpc::ByteBuffer* request = std::exchange(request_, nullptr);
    if (Status s = internal::Decode(*request, message); !s.ok()) return std::unexpected(s);
    return true;
  }

 private:
  grpc::ServerContext* call_;
  const grpc::ByteBuffer* request_;
  grpc::ServerWriter<grpc::ByteBuffer>* writer_;
  Context ctx_;
  bool header_sent_ = false;
};

class TableService final : public grpc::Service {
 public:
  TableService(const ServiceDesc& desc, void* impl, UnaryServerInterceptor interceptor)
      : desc_(desc), impl_(impl), interceptor_(std::move(interceptor)) {
    paths_.reserve(desc.Methods.size() + desc.Streams.size());
    for (const MethodDesc& method : desc.Methods) {
      const std::string& path = Path(method.MethodName);
      // Copied so that the lambda holds the handler itself and not a reference into the caller's
      // table, which may be gone when calls arrive.
      MethodHandler handler = method.Handler;
      // The service takes ownership of the method object, which in turn owns its handler.
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<TableService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [handler](TableService* self, grpc::ServerContext* call, const grpc::ByteBuffer* in,
                        grpc::ByteBuffer* out) { return self->Unary(handler, call, *in, out); },
              this)));
    }
    for (const StreamDesc& stream : desc.Streams) {
      const std::string& path = Path(stream.StreamName);
      StreamHandler handler = stream.Handler;
      if (!stream.ServerStreams || stream.ClientStreams) continue;  // only server streams are served
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING,
          new grpc::internal::ServerStreamingHandler<TableService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [handler](TableService* self, grpc::ServerContext* call, const grpc::ByteBuffer* in,
                        grpc::ServerWriter<grpc::ByteBuffer>* writer) {
                // Lives on this call's stack, so a handler must not keep a reference to it after
                // returning.
                WriterStream stream(call, in, writer);
                return ToGrpc(handler(self->impl_, stream));
              },
              this)));
    }
  }

 private:
  const std::string& Path(const char* method) {
    // Stable addresses: the platform keeps the pointer to each path.
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, falsely) on
    // "/" + std::string(...).
    auto path = std::make_unique<std::string>("/");
    path->append(desc_.ServiceName).append("/").append(method);
    // Each string has its own allocation because a short string keeps its characters inside the
    // object: growing a vector of plain strings would move them and break the pointers from
    // c_str().
    paths_.push_back(std::move(path));
    return *paths_.back();
  }

  grpc::Status Unary(MethodHandler handler, grpc::ServerContext* call, const grpc::ByteBuffer& in,
                     grpc::ByteBuffer* out) {
    // Decoding is left to the handler, which knows the request type. The lambda refers to in, so
    // it must not be used after the call.
    Decoder decoder = [&in](google::protobuf::Message* m) { return internal::Decode(in, m); };
    // A null pointer tells the handler that there is no interceptor. Otherwise concurrent calls
    // share this one object, so it must allow being called from several threads.
    auto result = handler(impl_, ServerCallContext(*call), decoder, interceptor_ ? &interceptor_ : nullptr);
    if (!result) return ToGrpc(result.error());
    auto buffer = ToBuffer(**result);
    if (!buffer) return ToGrpc(buffer.error());
    *out = std::move(*buffer);
    return grpc::Status::OK;
  }

  ServiceDesc desc_;
  // Not owned; passed as it is to each handler, which must know its real type.
  void* impl_;
  UnaryServerInterceptor interceptor_;
  std::vector<std::unique_ptr<std::string>> paths_;
};

}  // namespace

// The caller must keep both impl and the returned service alive for as long as a server uses the
// service. The description is copied, but the name pointers within it are used only during
// construction.
std::unique_ptr<grpc::Service> NewTableService(const ServiceDesc& desc, void* impl,
                                               UnaryServerInterceptor interceptor) {
  return std::make_unique<TableService>(desc, impl, std::move(interceptor));
}

}  // namespace velkora::sdk
