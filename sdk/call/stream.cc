#include "sdk/stream.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/call/call_core.h"
#include "sdk/base/call_options.h"
#include "sdk/call/retry.h"
#include "sdk/call/stream.h"

namespace velkora::sdk {
namespace internal {

// One call's stream over a completion queue of its own. Each operation starts
// one platform operation and waits for it. The sending side (SendMsg,
// CloseSend) and the receiving side (the rest) may run on two threads at
// once: whichever waits polls the queue for both, and the call is released
// only once neither side has an operation in flight.
class ClientStream final : public StreamBody {
 public:
  ClientStream(const Conn& conn, const Context& ctx, const char* method,
               const CallOptions& options, CallKind kind)
      : core_(std::in_place, conn, ctx, method, options, kind, false), ctx_(ctx) {}

  ~ClientStream() {
    std::unique_lock lock(mu_);
    if (call_ && !ended_) {
      // The caller stopped early: end the call before releasing it.
      core_->context().TryCancel();
      Finish(lock);
    }
    Release(lock);
  }

  // Starts the call; with a request (a server stream), sends it and closes
  // the sending side.
  Status Open(const google::protobuf::Message* request) {
    std::unique_lock lock(mu_);
    if (request != nullptr) core_->SetRequest(*request);
    if (Status s = core_->Begin(); !s.ok()) return End(lock, s);
    call_ = grpc::internal::ClientAsyncReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        core_->channel(), &cq_, core_->Method(), &core_->context(), false, nullptr);
    call_->StartCall(&tags_[kOther]);
    if (!Wait(lock, kOther)) return FailOpen(lock);
    if (request == nullptr) return Status();
    call_->Write(core_->TakeRequest(), &tags_[kSend]);
    if (!Wait(lock, kSend)) return FailOpen(lock);
    call_->WritesDone(&tags_[kSend]);
    if (!Wait(lock, kSend)) return FailOpen(lock);
    send_closed_ = true;
    return Status();
  }

  StatusOr<bool> RecvMsg(google::protobuf::Message* message) override {
    std::unique_lock lock(mu_);
    if (ended_) return Ended();
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, &tags_[kRecv]);
    if (!Wait(lock, kRecv)) {
      Finish(lock);
      return Ended();
    }
    header_arrived_ = true;
    if (Status s = core_->Receive(buffer, message); !s.ok()) {
      core_->context().TryCancel();
      Finish(lock, &s);
      return Ended();
    }
    return true;
  }

  Status SendMsg(const google::protobuf::Message& message) override {
    Outgoing out = core_->Encode(message);
    if (!out.status.ok()) return out.status;
    std::unique_lock lock(mu_);
    if (ended_ || send_closed_) {
      return Status(StatusCode::FAILED_PRECONDITION, "the sending side of the stream is closed");
    }
    call_->Write(core_->Send(std::move(out)), &tags_[kSend]);
    if (!Wait(lock, kSend)) {
      return Status(StatusCode::UNAVAILABLE,
                    "the stream no longer accepts messages: it has ended (its status says why)");
    }
    return Status();
  }

  Status CloseSend() override {
    std::unique_lock lock(mu_);
    if (ended_ || send_closed_) return Status();
    send_closed_ = true;
    call_->WritesDone(&tags_[kSend]);
    if (!Wait(lock, kSend)) return Status(StatusCode::UNAVAILABLE, "the stream ended before closing");
    return Status();
  }

  StatusOr<Metadata> Header() override {
    std::unique_lock lock(mu_);
    if (!ended_ && !header_arrived_) {
      call_->ReadInitialMetadata(&tags_[kRecv]);
      if (Wait(lock, kRecv)) {
        header_arrived_ = true;
      } else {
        Finish(lock);
      }
    }
    if (!ended_) return ToMetadata(core_->context().GetServerInitialMetadata());
    if (header_arrived_) return header_;
    return final_.ok() ? Status(StatusCode::INTERNAL, "stream ended without a header")
                                       : final_;
  }

  Metadata Trailer() const override {
    std::lock_guard lock(mu_);
    return trailer_;
  }
  const Context& context() const override { return ctx_; }

 private:
  // Which side an operation belongs to: at most one of each is in flight.
  enum Side { kSend, kRecv, kOther, kSides };

  // Waits (with mu_ released) for the operation of side to complete: its ok.
  bool Wait(std::unique_lock<std::mutex>& lock, Side side) {
    ++in_flight_;
    bool ok = false;
    for (;;) {
      if (arrived_[side]) {
        ok = *std::exchange(arrived_[side], std::nullopt);
        break;
      }
      if (polling_) {
        arrived_cv_.wait(lock);
        continue;
      }
      polling_ = true;
      lock.unlock();
      void* tag = nullptr;
      bool got_ok = false;
      const bool got = cq_.Next(&tag, &got_ok);
      lock.lock();
      polling_ = false;
      if (got) arrived_[static_cast<bool*>(tag) - tags_] = got_ok;
      arrived_cv_.notify_all();
      if (!got) break;
    }
    --in_flight_;
    if (ended_ && in_flight_ == 0) Release(lock);
    return ok;
  }

  StatusOr<bool> Ended() const {
    if (final_.ok()) return false;
    return final_;
  }

  // Collects the call's status; everything the call holds goes as soon as no
  // operation of the other side is in flight. A failure of this side
  // (override) takes the place of the call's status.
  void Finish(std::unique_lock<std::mutex>& lock, const Status* override = nullptr) {
    grpc::Status status;
    call_->Finish(&status, &tags_[kOther]);
    Wait(lock, kOther);
    final_ = core_->End(status);
    if (override != nullptr) {
      final_ = *override;
      core_->SetOutcome(final_);
    }
    grpc::ClientContext& context = core_->context();
    if (header_arrived_ || !final_.ok()) header_ = ToMetadata(context.GetServerInitialMetadata());
    trailer_ = ToMetadata(context.GetServerTrailingMetadata());
    core_->RunAfterHooks();
    ended_ = true;
    core_->Release();
    if (in_flight_ == 0) Release(lock);
  }

  Status FailOpen(std::unique_lock<std::mutex>& lock) {
    Finish(lock);
    // A server that closed the stream with OK before reading the request:
    // the stream opened and has already ended.
    return final_;
  }

  Status End(std::unique_lock<std::mutex>& lock, Status status) {
    final_ = std::move(status);
    ended_ = true;
    Release(lock);
    return final_;
  }

  void Release(std::unique_lock<std::mutex>&) {
    call_ = nullptr;
    core_.reset();
    if (!cq_shut_) {
      cq_shut_ = true;
      cq_.Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
      }
    }
  }

  std::optional<CallCore> core_;  // gone once the call is released
  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable arrived_cv_;
  bool tags_[kSides] = {};  // their addresses tell the sides' events apart
  std::optional<bool> arrived_[kSides];
  bool polling_ = false;
  int in_flight_ = 0;
  grpc::CompletionQueue cq_;
  bool cq_shut_ = false;
  // Owned by the platform's call, which the core's context holds.
  grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* call_ = nullptr;
  bool ended_ = false;
  bool send_closed_ = false;
  bool header_arrived_ = false;
  Status final_;
  Metadata header_;
  Metadata trailer_;
};

namespace {

// Opens a stream of kind with request (null: none sent at the open), making
// the opening again under the retry option of options, if any.
StatusOr<Stream> Open(const Conn& conn, const Context& ctx, const char* method,
                      const google::protobuf::Message* request, const CallOptions& options,
                      CallKind kind) {
  const opt::Retry* retry = FindRetry(options);
  if (retry == nullptr) {
    auto stream = std::make_unique<ClientStream>(conn, ctx, method, options, kind);
    Status status = stream->Open(request);
    if (!status.ok()) return status;
    return Stream(std::move(stream));
  }
  const Context bounded = Bounded(ctx, options);
  Retrier retrier(*retry, method, options);
  for (;;) {
    auto stream = std::make_unique<ClientStream>(conn, bounded, method, retrier.options(), kind);
    Status status = stream->Open(request);
    const auto pause = retrier.After(conn, bounded, status);
    if (!pause) {
      status = retrier.End(conn, bounded, std::move(status));
      if (!status.ok()) return status;
      return Stream(std::move(stream));
    }
    stream.reset();
    if (!Pause(conn, bounded, *pause)) return retrier.End(conn, bounded, std::move(status), true);
  }
}

}  // namespace

StatusOr<Stream> OpenServerStream(const Conn& conn, const Context& ctx, const char* method,
                                  const google::protobuf::Message& request,
                                  const CallOptions& options) {
  return Open(conn, ctx, method, &request, options, CallKind::kServerStream);
}

StatusOr<Stream> OpenClientStream(const Conn& conn, const Context& ctx, const char* method,
                                  const CallOptions& options, CallKind kind) {
  return Open(conn, ctx, method, nullptr, options, kind);
}

}  // namespace internal

Stream::Stream(std::unique_ptr<internal::StreamBody> stream) : stream_(std::move(stream)) {}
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
