/*
 * Runs the client side of a streaming call by blocking on gRPC's asynchronous generic API.
 * OpenServerStream creates a ClientStream, sends the one request, closes the sending side and
 * wraps the result in a Stream, which forwards to it. Received messages then come from RecvMsg
 * until the call ends. The call's end passes through Finish or End, which record final_, set
 * ended_ and release the platform objects, so later operations answer from the recorded state.
 * Nothing here locks, so one stream must not be used from several threads at once.
 */
#include "sdk/stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/internal/call.h"
#include "sdk/internal/retry.h"
#include "sdk/internal/state.h"

namespace velkora::sdk {
namespace internal {

// One call's stream over a completion queue of its own. Operations run one
// at a time: each starts one platform operation and waits for it.
class ClientStream {
 public:
  // Copies the connection, context and options but keeps only the pointer to method, which must
  // stay valid until Open has used it.
  ClientStream(const Conn& conn, const Context& ctx, const char* method,
               const CallOptions& options)
      : conn_(conn), ctx_(ctx), method_(method), options_(options) {}

  ~ClientStream() {
    if (call_ && !ended_) {
      // The caller stopped early: end the call before releasing it.
      call_context_->TryCancel();
      // Finish still has to run after the cancel, since it waits for the platform to be done with
      // the call.
      Finish();
    }
    Release();
  }

  // Failures before the call starts go through End, as there is no call to finish; later ones go
  // through FailOpen, which fetches the status the call ended with. Encoding comes first, so a bad
  // request never starts a call.
  Status Open(const google::protobuf::Message& request) {
    if (Status s = RefuseRetry(options_); !s.ok()) return End(s);
    std::string payload;
    if (Status s = Encode(request, &payload); !s.ok()) return End(s);
    call_context_ = std::make_unique<grpc::ClientContext>();
    ApplyBefore(options_, *call_context_);
    guard_ = std::make_unique<CallGuard>(conn_, ctx_, *call_context_);
    if (!guard_->start_status().ok()) return End(guard_->start_status());

    grpc::GenericStub stub(guard_->shared_channel());
    call_ = stub.PrepareCall(call_context_.get(), method_, &cq_);
    call_->StartCall(this);
    if (!Wait()) return FailOpen();
    grpc::Slice slice(std::move(payload));
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    if (!Wait()) return FailOpen();
    call_->WritesDone(this);
    if (!Wait()) return FailOpen();
    send_closed_ = true;
    return Status();
  }

  // A failed read means the stream is over, not why: Finish fetches the status, and Ended turns OK
  // into false and anything else into the error. Repeated calls give the same result.
  StatusOr<bool> RecvMsg(google::protobuf::Message* message) {
    if (ended_) return Ended();
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, this);
    if (!Wait()) {
      Finish();
      return Ended();
    }
    header_arrived_ = true;
    if (Status s = Decode(buffer, message); !s.ok()) {
      call_context_->TryCancel();
      Finish();
      // Set after Finish, which would otherwise overwrite the decoding error with the status of
      // the cancelled call.
      final_ = s;
      return Ended();
    }
    return true;
  }

  // Open closes the sending side, so a stream from OpenServerStream gets FAILED_PRECONDITION here.
  // A failed write does not end the stream: the call's own status comes from a later RecvMsg.
  Status SendMsg(const google::protobuf::Message& message) {
    if (ended_ || send_closed_) {
      return Status(StatusCode::FAILED_PRECONDITION, "the sending side of the stream is closed");
    }
    std::string payload;
    if (Status s = Encode(message, &payload); !s.ok()) return s;
    grpc::Slice slice(std::move(payload));
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    if (!Wait()) {
      return Status(StatusCode::UNAVAILABLE, "the stream no longer accepts messages");
    }
    return Status();
  }

  // Does nothing when already closed or ended. The flag is set before the wait, so a failed close
  // is not tried again.
  Status CloseSend() {
    if (ended_ || send_closed_) return Status();
    call_->WritesDone(this);
    send_closed_ = true;
    if (!Wait()) return Status(StatusCode::UNAVAILABLE, "the stream ended before closing");
    return Status();
  }

  // Waits for the header if no message has brought it yet. While the call is open the metadata is
  // read from its context; afterwards from the copy Finish made.
  StatusOr<Metadata> Header() {
    if (!ended_ && !header_arrived_) {
      call_->ReadInitialMetadata(this);
      if (Wait()) {
        header_arrived_ = true;
      } else {
        Finish();
      }
    }
    if (!ended_) return ToMetadata(call_context_->GetServerInitialMetadata());
    if (header_arrived_) return header_;
    return std::unexpected(final_.ok() ? Status(StatusCode::INTERNAL, "stream ended without a header")
                                       : final_);
  }

  // Empty until Finish has run.
  Metadata Trailer() const { return trailer_; }
  const Context& context() const { return ctx_; }

 private:
  // Blocks until the pending operation completes. The tag is ignored because only one operation is
  // ever outstanding; false means that it failed or the queue is shut down.
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    if (!cq_.Next(&tag, &ok)) return false;
    return ok;
  }

  StatusOr<bool> Ended() const {
    if (final_.ok()) return false;
    return std::unexpected(final_);
  }

  // Collects the call's status and releases everything the call holds.
  void Finish() {
    grpc::Status status;
    call_->Finish(&status, this);
    Wait();
    // The guard, the header and the trailer are all read before Release below, which destroys the
    // guard and the context they come from.
    final_ = guard_->Translate(Status::FromGrpc(status));
    if (header_arrived_ || !final_.ok()) {
      header_ = ToMetadata(call_context_->GetServerInitialMetadata());
    }
    trailer_ = ToMetadata(call_context_->GetServerTrailingMetadata());
    ApplyAfter(options_, *call_context_);
    ended_ = true;
    Release();
  }

  Status FailOpen() {
    Finish();
    // A server that closed the stream with OK before reading the request:
    // the stream opened and has already ended.
    return final_;
  }

  // Takes the status by value, because it may come from guard_, which Release destroys.
  Status End(Status status) {
    final_ = std::move(status);
    ended_ = true;
    Release();
    return final_;
  }

  // The call goes first and its context last, since call and guard both work on that context. The
  // queue must be shut down and drained before it is destroyed. Calling this again is harmless:
  // the pointers are null and cq_shut_ skips the queue.
  void Release() {
    call_.reset();
    if (guard_) guard_->Release();
    guard_.reset();
    call_context_.reset();
    if (!cq_shut_) {
      cq_shut_ = true;
      cq_.Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
      }
    }
  }

  Conn conn_;
  Context ctx_;
  const char* method_;
  CallOptions options_;
  grpc::CompletionQueue cq_;
  bool cq_shut_ = false;
  std::unique_ptr<grpc::ClientContext> call_context_;
  std::unique_ptr<CallGuard> guard_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool ended_ = false;
  bool send_closed_ = false;
  bool header_arrived_ = false;
  Status final_;
  Metadata header_;
  Metadata trailer_;
};

StatusOr<Stream> OpenServerStream(const Conn& conn, const Context& ctx, const char* method,
                                  const google::protobuf::Message& request,
                                  const CallOptions& options) {
  auto stream = std::make_unique<ClientStream>(conn, ctx, method, options);
  Status status = stream->Open(request);
  // An OK status may also mean that the stream has already ended; the caller still gets a Stream,
  // whose RecvMsg returns false.
  if (!status.ok()) return std::unexpected(std::move(status));
  return Stream(std::move(stream));
}

}  // namespace internal

Stream::Stream(std::unique_ptr<internal::ClientStream> stream) : stream_(std::move(stream)) {}
// Defaulted here, where ClientStream is a complete type, as deleting it requires. A moved-from
// Stream holds no stream, so its operations must not be called.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

StatusOr<bool> Stream::RecvMsg(google::protobuf::Message* message) {
  return stream_->RecvMsg(message);
}
Status Stream::SendMsg(const google::protobuf::Message& message) {
  return stream_->SendMsg(message);
}
Status Stream::CloseSend() { return stream_->CloseSend(); }
StatusOr<Metadata> Stream::Header() { return stream_->Header(); }
Metadata Stream::Trailer() const { return stream_->Trailer(); }
const Context& Stream::context() const { return stream_->context(); }

}  // namespace velkora::sdk
