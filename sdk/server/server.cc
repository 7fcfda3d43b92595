/*
 * Turns a descriptor table into a synchronous gRPC service that moves raw byte buffers, so
 * messages are encoded and decoded here and not by the platform. NewTableService builds a
 * TableService, whose constructor registers one platform handler per table entry. A unary call
 * goes through Unary, which hands the table's handler a decoder and encodes what it returns; a
 * streaming call gets a HandlerStream that lives on the stack while its handler runs. Calls run on
 * the platform's threads and share impl and the interceptor without a lock, so both must cope with
 * concurrent use.
 */
#include "sdk/server.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "sdk/base/clock.h"
#include "sdk/call/codec.h"
#include "sdk/base/context_state.h"

namespace velkora::sdk {
namespace {

grpc::Status ToGrpc(const Status& status) {
  return grpc::Status(status.code(), status.message());
}

// The buffer holds its own reference to the slice, so the locals may go out of scope. A message
// that cannot be encoded yields the error instead.
StatusOr<grpc::ByteBuffer> ToBuffer(const google::protobuf::Message& message) {
  std::string payload;
  if (Status s = internal::Encode(message, &payload); !s.ok()) return s;
  grpc::Slice slice(std::move(payload));
  return grpc::ByteBuffer(&slice, 1);
}

Context ServerCallContext(const grpc::ServerContext& call) {
  // Converted once, here: the handler's bound is elapsed time from now on.
  Context ctx;
  if (auto deadline = internal::SteadyFromPlatform(call.raw_deadline())) {
    return internal::ContextAccess::WithSteadyDeadline(ctx, *deadline);
  }
  return ctx;
}

// The server side of a streaming call of any kind, over the platform's stream:
// requests come from reader (a client or bidirectional stream) or are the one
// request read before the handler ran (a server stream); messages go to writer
// (a server or bidirectional stream) or are the one answer of a client stream.
class HandlerStream final : public ServerStream {
 public:
  // Which pointers are null decides the behaviour: reader and writer are set for a bidirectional
  // call, reader and answer for a client stream, request and writer for a server stream. All are
  // borrowed and must outlive this object.
  HandlerStream(grpc::ServerContext* call, grpc::internal::ServerStreamingInterface* platform,
                grpc::internal::ReaderInterface<grpc::ByteBuffer>* reader,
                const grpc::ByteBuffer* request,
                grpc::internal::WriterInterface<grpc::ByteBuffer>* writer, grpc::ByteBuffer* answer)
      : call_(call),
        platform_(platform),
        reader_(reader),
        request_(request),
        writer_(writer),
        answer_(answer),
        ctx_(ServerCallContext(*call)) {}

  // Adds to the header set so far and sends nothing. Once the header is out an addition could no
  // longer reach the client, so it is refused.
  Status SetHeader(const Metadata& header) override {
    if (header_sent_) return Status(StatusCode::FAILED_PRECONDITION, "header already sent");
    for (const auto& [k, v] : header) call_->AddInitialMetadata(k, v);
    return Status();
  }
  // Goes through SetHeader first, which puts the metadata in place before sending and also refuses
  // a second SendHeader; the platform must not be asked to send the header twice.
  Status SendHeader(const Metadata& header) override {
    if (Status s = SetHeader(header); !s.ok()) return s;
    platform_->SendInitialMetadata();
    header_sent_ = true;
    return Status();
  }
  void SetTrailer(const Metadata& trailer) override {
    for (const auto& [k, v] : trailer) call_->AddTrailingMetadata(k, v);
  }
  const Context& context() const override { return ctx_; }
  bool Answered() const { return answered_; }
  // With a writer, each call writes to the wire. Without one, the first call fills answer_ and a
  // second gets FAILED_PRECONDITION. A failed encoding leaves answered_ false, so the handler may
  // still answer.
  Status SendMsg(const google::protobuf::Message& message) override {
    if (writer_ == nullptr && (answer_ == nullptr || answered_)) {
      return Status(StatusCode::FAILED_PRECONDITION, "a client stream has one answer");
    }
    auto buffer = ToBuffer(message);
    if (!buffer) return buffer.error();
    if (writer_ == nullptr) {
      *answer_ = std::move(*buffer);
      // header_sent_ stays as it is here: the answer leaves only after the handler returns, so
      // SetHeader still works until then.
      answered_ = true;
      return Status();
    }
    // Set before Write, because the first write carries the header with it, whether or not the
    // write succeeds.
    header_sent_ = true;
    if (!writer_->Write(*buffer)) return Status(StatusCode::UNAVAILABLE, "the client went away");
    return Status();
  }
  StatusOr<bool> RecvMsg(google::protobuf::Message* message) override {
    grpc::ByteBuffer in;
    const grpc::ByteBuffer* got = nullptr;
    if (reader_ != nullptr) {
      // The platform's Read is false at the end of the client's messages and
      // when the call broke off: the context tells them apart.
      if (!reader_->Read(&in)) {
        if (call_->IsCancelled()) return Error(StatusCode::CANCELLED, "the client went away");
        return false;
      }
      got = &in;
    } else {
      if (request_ == nullptr) return false;
      // Taking the pointer makes the single request readable once: the first RecvMsg decodes it,
      // the second returns false. A request that fails to decode is used up as well.
      got = std::exchange(request_, nullptr);
    }
    if (Status s = internal::Decode(*got, message); !s.ok()) return s;
    return true;
  }

 private:
  grpc::ServerContext* call_;
  grpc::internal::ServerStreamingInterface* platform_;
  grpc::internal::ReaderInterface<grpc::ByteBuffer>* reader_;
  const grpc::ByteBuffer* request_;
  grpc::internal::WriterInterface<grpc::ByteBuffer>* writer_;
  grpc::ByteBuffer* answer_;
  Context ctx_;
  // True after SendHeader or a first Write; guards SetHeader.
  bool header_sent_ = false;
  bool answered_ = false;
};

// Owns copies of the table and the interceptor, but not impl, which must outlive the service.
class TableService final : public grpc::Service {
 public:
  TableService(const ServiceDesc& desc, void* impl, UnaryServerInterceptor interceptor)
      : desc_(desc), impl_(impl), interceptor_(std::move(interceptor)) {
    // Only saves regrowth: the path strings keep their addresses because each is its own
    // allocation.
    paths_.reserve(desc.Methods.size() + desc.Streams.size());
    for (const MethodDesc& method : desc.Methods) {
      const std::string& path = Path(method.MethodName);
      MethodHandler handler = method.Handler;
      // AddMethod takes ownership of the method object, and that of its handler. The lambda
      // captures the handler pointer by value, as the caller's table may be gone when calls
      // arrive.
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<TableService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [handler](TableService* self, grpc::ServerContext* call, const grpc::ByteBuffer* in,
                        grpc::ByteBuffer* out) { return self->Unary(handler, call, *in, out); },
              this)));
    }
    for (const StreamDesc& stream : desc.Streams) AddStream(stream);
  }

 private:
  // The platform's handler of a streaming method: it wraps the platform's
  // stream in a HandlerStream for the table's handler.
  void AddStream(const StreamDesc& desc) {
    using grpc::ByteBuffer;
    using grpc::internal::RpcMethod;
    const char* path = Path(desc.StreamName).c_str();
    StreamHandler handler = desc.Handler;
    grpc::internal::MethodHandler* serve = nullptr;
    RpcMethod::RpcType type;
    // Both flags give a bidirectional call, ClientStreams alone a client stream, and everything
    // else is registered as a server stream.
    if (desc.ServerStreams && desc.ClientStreams) {
      type = RpcMethod::BIDI_STREAMING;
      serve = new grpc::internal::BidiStreamingHandler<TableService, ByteBuffer, ByteBuffer>(
          [handler](TableService* self, grpc::ServerContext* call,
                    grpc::ServerReaderWriter<ByteBuffer, ByteBuffer>* platform) {
            // The platform's one object serves as stream, reader and writer; there is no separate
            // request or answer.
            HandlerStream stream(call, platform, platform, nullptr, platform, nullptr);
            return ToGrpc(handler(self->impl_, stream));
          },
          this);
    } else if (desc.ClientStreams) {
      type = RpcMethod::CLIENT_STREAMING;
      serve = new grpc::internal::ClientStreamingHandler<TableService, ByteBuffer, ByteBuffer>(
          [handler](TableService* self, grpc::ServerContext* call,
                    grpc::ServerReader<ByteBuffer>* platform, ByteBuffer* answer) {
            HandlerStream stream(call, platform, platform, nullptr, nullptr, answer);
            Status status = handler(self->impl_, stream);
            // An OK status would otherwise go out with an answer that was never filled in. An
            // error from the handler is passed on unchanged, answered or not.
            if (status.ok() && !stream.Answered()) {
              status = Status(StatusCode::INTERNAL, "the handler of a client stream gave no answer");
            }
            return ToGrpc(status);
          },
          this);
    } else {
      type = RpcMethod::SERVER_STREAMING;
      serve = new grpc::internal::ServerStreamingHandler<TableService, ByteBuffer, ByteBuffer>(
          [handler](TableService* self, grpc::ServerContext* call, const ByteBuffer* request,
                    grpc::ServerWriter<ByteBuffer>* platform) {
            // The platform has already read the request, so there is no reader and RecvMsg serves
            // it from the buffer.
            HandlerStream stream(call, platform, nullptr, request, platform, nullptr);
            return ToGrpc(handler(self->impl_, stream));
          },
          this);
    }
    AddMethod(new grpc::internal::RpcServiceMethod(path, type, serve));
  }

  // Builds the full method path: "velkora.apis.common.MessageService" and "ListMessages" give
  // "/velkora.apis.common.MessageService/ListMessages". It reads desc_, which must therefore be
  // initialized first.
  const std::string& Path(const char* method) {
    // Stable addresses: the platform keeps the pointer to each path.
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, falsely) on
    // "/" + std::string(...).
    auto path = std::make_unique<std::string>("/");
    path->append(desc_.ServiceName).append("/").append(method);
    paths_.push_back(std::move(path));
    return *paths_.back();
  }

  grpc::Status Unary(MethodHandler handler, grpc::ServerContext* call, const grpc::ByteBuffer& in,
                     grpc::ByteBuffer* out) {
    // Refers to the call's input buffer, so the handler must not keep the decoder after it
    // returns.
    Decoder decoder = [&in](google::protobuf::Message* m) { return internal::Decode(in, m); };
    // An empty std::function becomes a null pointer, which tells the handler to call the server
    // directly.
    auto result = handler(impl_, ServerCallContext(*call), decoder, interceptor_ ? &interceptor_ : nullptr);
    if (!result) return ToGrpc(result.error());
    // The first * yields the MessagePtr, the second the message, so a handler that succeeds must
    // return a non-null pointer.
    auto buffer = ToBuffer(**result);
    if (!buffer) return ToGrpc(buffer.error());
    *out = std::move(*buffer);
    return grpc::Status::OK;
  }

  ServiceDesc desc_;
  void* impl_;
  UnaryServerInterceptor interceptor_;
  std::vector<std::unique_ptr<std::string>> paths_;
};

}  // namespace

// desc is copied and its names are joined into owned paths, so the table need only live through
// this call.
std::unique_ptr<grpc::Service> NewTableService(const ServiceDesc& desc, void* impl,
                                               UnaryServerInterceptor interceptor) {
  return std::make_unique<TableService>(desc, impl, std::move(interceptor));
}

}  // namespace velkora::sdk
