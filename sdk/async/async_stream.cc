// The asynchronous streams of every kind: a server stream (its one request
// sent at the open), a client stream and a bidirectional stream (requests
// written by the caller).
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/async.h"
#include "sdk/base/call_options.h"
#include "sdk/call/call_core.h"
#include "sdk/call/retry.h"
#include "sdk/transport/state_wait.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"

namespace velkora::sdk::internal {

// One stream. Up to three platform operations are in flight at once, one per
// side, each with its own tag: the call's own (StartCall, later Finish), a
// Read, and a Write or WritesDone. Every change of state happens under mu_.
//
// The caller's operations wait in two slots, one operation each: receiving
// (Open, Recv, or the answer of a client stream) and sending (Write,
// WritesDone). A waiting operation sits in its connection's pending set, and
// whoever takes it from there delivers it:
//
//   waiting       delivered by its own event        or else by
//   Open          StartCall done, ok                 Finish done (the end); Close
//   Recv          Read done with a message           Finish done (the end); Close
//   Answer        Finish done (after the answer)     Close
//   Write         Write done                         Close
//   WritesDone    WritesDone done                    Close
//
// Finish is issued once the call side and the read side are idle (the
// platform allows no Finish beside a Read), when the call is over (StartCall
// or a Read failed, a message could not be decoded) or unwanted (the caller's
// handle is gone, Close): then the call is cancelled first. The call lets go
// of the connection once Finish is done and no Write is in flight.
class AsyncStream final : public AsyncBody,
                          public AsyncPending,
                          public AsyncOpenStream,
                          public std::enable_shared_from_this<AsyncStream> {
 public:
  AsyncStream(const Conn& conn, const Context& ctx, std::string_view method,
              const google::protobuf::Message* request, const CallOptions& options,
              CallKind kind)
      : conn_(conn), kind_(kind), core_(std::in_place, conn, ctx, method, options, kind, true) {
    if (request != nullptr) core_->SetRequest(*request);
  }

  // Set while a stream under the retry option opens.
  std::shared_ptr<AsyncRetry> retry;

  // Makes a stream whose opening has failed, and has been delivered, ready to
  // open again as a new call; nothing else sees it meanwhile.
  void Reopen(const Context& ctx, std::string_view method, const google::protobuf::Message* request,
              const CallOptions& options) {
    std::lock_guard lock(mu_);
    Drop();
    core_.emplace(conn_, ctx, method, options, kind_, true);
    if (request != nullptr) core_->SetRequest(*request);
    call_op_ = CallOp::kNone;
    recv_wait_ = RecvWait::kNone;
    send_wait_ = SendWait::kNone;
    handle_alive_ = abandoned_ = over_ = finished_ = send_closed_ = answered_ = false;
    end_.reset();
    decode_error_ = Status();
    read_buffer_.Clear();
    finish_status_ = grpc::Status();
  }

  void Open(Callback<void(Status)> done) {
    // Nothing else sees the stream yet: the call options' hooks run unlocked.
    Status begun = core_->Begin();
    std::unique_lock lock(mu_);
    open_done_ = std::move(done);
    recv_wait_ = RecvWait::kOpen;
    if (!begun.ok()) return FailOpen(lock, std::move(begun));
    ConnState* conn = ConnAccess::state(conn_);
    if (!Register(conn, shared_from_this())) return FailOpen(lock, ClosedStatus());
    {
      std::lock_guard conn_lock(conn->mu);
      conn->open_streams.emplace(this, weak_from_this());
    }
    if (kind_ == CallKind::kServerStream) {
      auto* reader = grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
          core_->channel(), CompletionQueue(), core_->Method(), &core_->context(),
          core_->TakeRequest(), false, nullptr);
      call_ = reader;
      reader_ = reader;
    } else {
      auto* rw = grpc::internal::ClientAsyncReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::
          Create(core_->channel(), CompletionQueue(), core_->Method(), &core_->context(), false,
                 nullptr);
      call_ = rw;
      reader_ = rw;
      writer_ = rw;
    }
    call_op_ = CallOp::kStarting;
    call_tag_.ref = shared_from_this();
    call_->StartCall(HandOver(&call_tag_));
  }

  void Recv(google::protobuf::Message* message, Callback<void(StatusOr<bool>)> done) override {
    std::unique_lock lock(mu_);
    if (end_) return DeliverEndOf(lock, std::move(done));
    if (Status refused = RefuseRecv(); !refused.ok()) {
      lock.unlock();
      return DeliverEnd(conn_, std::move(done), std::move(refused));
    }
    WaitToReceive(lock, RecvWait::kRecv, message, std::move(done));
  }

  // A client stream's end: closes the sending side if still open, reads the
  // one answer into *message and the call's status; true once both came.
  void Answer(google::protobuf::Message* message,
              Callback<void(StatusOr<bool>)> done) override {
    std::unique_lock lock(mu_);
    if (end_ && end_->ok()) {
      lock.unlock();
      return DeliverEnd(conn_, std::move(done),
                        Status(StatusCode::FAILED_PRECONDITION, "the call has finished already"));
    }
    if (end_) return DeliverEndOf(lock, std::move(done));
    Status refused = RefuseRecv();
    if (refused.ok() && send_wait_ == SendWait::kWrite) {
      refused = Status(StatusCode::FAILED_PRECONDITION,
                       "a Write is still pending on this stream: Finish after it completes");
    }
    if (!refused.ok()) {
      lock.unlock();
      return DeliverEnd(conn_, std::move(done), std::move(refused));
    }
    if (!send_closed_ && !write_tag_.ref) {
      send_closed_ = true;
      IssueWritesDone();
    }
    WaitToReceive(lock, RecvWait::kAnswer, message, std::move(done));
  }

  void Send(EncodedWrite message, Callback<void(Status)> done) override {
    Write(std::move(*message), std::move(done));
  }

  void Write(Outgoing message, Callback<void(Status)> done) {
    if (!message.status.ok()) return DeliverSoon(conn_, std::move(message.status), std::move(done));
    std::unique_lock lock(mu_);
    Status refused;
    if (end_ || send_closed_) {
      refused = Status(StatusCode::FAILED_PRECONDITION, "the sending side of the stream is closed");
    } else if (send_wait_ != SendWait::kNone || write_tag_.ref) {
      refused = Status(StatusCode::FAILED_PRECONDITION,
                       "a Write or WritesDone is already pending on this stream");
    }
    if (!refused.ok() || !RegisterSend()) {
      lock.unlock();
      return DeliverSoon(conn_, refused.ok() ? ClosedStatus() : refused, std::move(done));
    }
    send_done_ = std::move(done);
    send_wait_ = SendWait::kWrite;
    write_tag_.ref = shared_from_this();
    writer_->Write(core_->Send(std::move(message)), HandOver(&write_tag_));
  }

  void WritesDone(Callback<void(Status)> done) override {
    std::unique_lock lock(mu_);
    Status outcome;
    if (end_ || send_closed_) {
      // Nothing more goes out already.
    } else if (send_wait_ != SendWait::kNone || write_tag_.ref) {
      outcome = Status(StatusCode::FAILED_PRECONDITION, "a Write is still pending on this stream");
    } else if (RegisterSend()) {
      send_done_ = std::move(done);
      send_wait_ = SendWait::kWritesDone;
      send_closed_ = true;
      return IssueWritesDone();
    } else {
      outcome = ClosedStatus();
    }
    lock.unlock();
    DeliverSoon(conn_, std::move(outcome), std::move(done));
  }

  const Conn& conn() const override { return conn_; }

  void Abandon() override {
    std::lock_guard lock(mu_);
    handle_alive_ = false;
    abandoned_ = true;
    // Operations in flight return at once; an idle stream is finished.
    if (call_op_ == CallOp::kStarting || read_tag_.ref || write_tag_.ref) {
      core_->context().TryCancel();
    }
    Advance();
  }

  void EndClosed() override {
    std::lock_guard lock(mu_);
    if (!end_) end_ = ClosedStatus();
    Advance();
  }

  // Close took the receiving slot's operation.
  void DeliverClosed() override {
    std::unique_lock lock(mu_);
    if (!end_) end_ = ClosedStatus();
    const RecvWait waiting = std::exchange(recv_wait_, RecvWait::kNone);
    auto open = std::move(open_done_);
    auto recv = std::move(recv_done_);
    Advance();
    lock.unlock();
    if (waiting == RecvWait::kOpen) {
      open(ClosedStatus());
    } else if (waiting != RecvWait::kNone) {
      recv(ClosedStatus());
    }
  }

 private:
  enum class CallOp { kNone, kStarting, kFinishing };
  enum class RecvWait { kNone, kOpen, kRecv, kAnswer };
  enum class SendWait { kNone, kWrite, kWritesDone };

  // A side's tag; ref holds the stream while the side's operation is in flight.
  struct SideTag final : Tag {
    using Handler = void (AsyncStream::*)(std::unique_lock<std::mutex>&, bool);
    SideTag(AsyncStream* s, Handler h) : stream(s), on(h) {}
    AsyncStream* stream;
    Handler on;
    std::shared_ptr<AsyncStream> ref;
    void Proceed(bool ok) override {
      std::shared_ptr<AsyncStream> self;  // outlives the lock: it may be the last reference
      std::unique_lock lock(stream->mu_);
      self = std::move(ref);
      (stream->*on)(lock, ok);
    }
  };

  // Close took the sending slot's operation.
  struct SendSlot final : AsyncPending {
    explicit SendSlot(AsyncStream* s) : stream(s) {}
    AsyncStream* stream;
    void DeliverClosed() override {
      std::unique_lock lock(stream->mu_);
      if (!stream->end_) stream->end_ = ClosedStatus();
      stream->send_wait_ = SendWait::kNone;
      auto done = std::move(stream->send_done_);
      stream->Advance();
      lock.unlock();
      done(ClosedStatus());
    }
  };

  // The call side's event: the start, or the end.
  void OnCall(std::unique_lock<std::mutex>& lock, bool ok) {
    const CallOp op = std::exchange(call_op_, CallOp::kNone);
    if (op == CallOp::kFinishing) return OnFinished(lock);
    if (!ok) {
      over_ = true;  // the status says why
      return Advance();
    }
    ConnState* conn = ConnAccess::state(conn_);
    if (recv_wait_ == RecvWait::kOpen && Take(conn, this)) {
      recv_wait_ = RecvWait::kNone;
      handle_alive_ = true;  // the open completion makes the handle
      auto done = std::move(open_done_);
      lock.unlock();
      return RunTaken(conn, [&] { done(Status()); });
    }
    Advance();
  }

  void OnRead(std::unique_lock<std::mutex>& lock, bool ok) {
    if (!ok) {
      over_ = true;
      return Advance();
    }
    if (recv_wait_ != RecvWait::kRecv && recv_wait_ != RecvWait::kAnswer) {
      read_buffer_.Clear();
      return Advance();  // Close took the operation that asked
    }
    // Close may have taken the operation but not yet delivered it: the
    // message it owns stays alive until then, as that needs mu_.
    Status decoded = recv_wait_ == RecvWait::kAnswer && answered_
                         ? SecondAnswer()
                         : core_->Receive(read_buffer_, recv_message_);
    read_buffer_.Clear();
    if (!decoded.ok()) {
      // The stream ends with this error, once it has finished.
      decode_error_ = std::move(decoded);
      core_->context().TryCancel();
      over_ = true;
      return Advance();
    }
    if (recv_wait_ == RecvWait::kAnswer) {
      answered_ = true;
      return IssueRead();  // for the end that must follow
    }
    ConnState* conn = ConnAccess::state(conn_);
    if (!Take(conn, this)) return Advance();
    recv_wait_ = RecvWait::kNone;
    auto done = std::move(recv_done_);
    lock.unlock();
    RunTaken(conn, [&] { done(true); });
  }

  void OnWritten(std::unique_lock<std::mutex>& lock, bool ok) {
    ConnState* conn = ConnAccess::state(conn_);
    if (send_wait_ != SendWait::kNone && Take(conn, &send_slot_)) {
      const SendWait waiting = std::exchange(send_wait_, SendWait::kNone);
      Status outcome;
      if (!ok && abandoned_) {
        outcome = Status(StatusCode::CANCELLED, "the stream writer was destroyed");
      } else if (!ok) {
        outcome = Status(StatusCode::UNAVAILABLE,
                         waiting == SendWait::kWrite
                             ? "the stream no longer accepts messages: it has ended (its status "
                               "says why)"
                             : "the stream ended before closing");
      }
      auto done = std::move(send_done_);
      lock.unlock();
      RunTaken(conn, [&] { done(std::move(outcome)); });
      lock.lock();
    }
    Advance();
  }

  void OnFinished(std::unique_lock<std::mutex>& lock) {
    finished_ = true;
    ConnState* conn = ConnAccess::state(conn_);
    {
      std::lock_guard conn_lock(conn->mu);
      conn->open_streams.erase(this);
    }
    const Status platform = Status::FromGrpc(finish_status_);
    Status end = core_->End(finish_status_);
    if (!decode_error_.ok()) {
      end = decode_error_;
    } else if (abandoned_ && end == platform && end.code() == StatusCode::CANCELLED) {
      end = Status(StatusCode::CANCELLED, "the stream reader was destroyed");
    }
    core_->SetOutcome(end);
    core_->Release();
    if (!end_) end_ = end;
    if (recv_wait_ == RecvWait::kNone || !Take(conn, this)) return Advance();
    const RecvWait waiting = std::exchange(recv_wait_, RecvWait::kNone);
    // A stream that ended before it was seen to open: with OK it has opened
    // and already ended, as for a blocking open.
    if (waiting == RecvWait::kOpen && end.ok()) handle_alive_ = true;
    if (waiting == RecvWait::kAnswer && end.ok() && !answered_) {
      end = NoAnswer();
    }
    core_->RunAfterHooks();
    // The completions (and all they hold) go before the lock is taken again:
    // dropping them may destroy the handle, which takes it.
    {
      auto open = std::move(open_done_);
      auto recv = std::move(recv_done_);
      lock.unlock();
      RunTaken(conn, [&] {
        if (waiting == RecvWait::kOpen) {
          open(end);
        } else if (!end.ok()) {
          recv(end);
        } else {
          recv(waiting == RecvWait::kAnswer);
        }
      });
    }
    lock.lock();
    Advance();
  }

  // What refuses a Recv (or an Answer) now; OK when none.
  Status RefuseRecv() const {
    if (recv_wait_ != RecvWait::kNone || read_tag_.ref) {
      return Status(StatusCode::FAILED_PRECONDITION,
                    recv_wait_ == RecvWait::kOpen ? "the stream is still opening"
                                                  : "a Recv is already pending on this stream");
    }
    if (!handle_alive_) return Status(StatusCode::FAILED_PRECONDITION, "the stream reader is gone");
    return Status();
  }

  // The end, once known, as the outcome of any later Recv.
  void DeliverEndOf(std::unique_lock<std::mutex>& lock,
                    Callback<void(StatusOr<bool>)> done) {
    Status end = *end_;
    lock.unlock();
    DeliverEnd(conn_, std::move(done), std::move(end));
  }

  // Puts a Recv or an Answer in the receiving slot and reads for it.
  void WaitToReceive(std::unique_lock<std::mutex>& lock, RecvWait waiting,
                     google::protobuf::Message* message,
                     Callback<void(StatusOr<bool>)> done) {
    if (!Register(ConnAccess::state(conn_), shared_from_this())) {
      // Close came while nothing was pending: the stream has ended with it.
      end_ = ClosedStatus();
      Advance();
      lock.unlock();
      return DeliverEnd(conn_, std::move(done), ClosedStatus());
    }
    recv_done_ = std::move(done);
    recv_message_ = message;
    message->Clear();
    recv_wait_ = waiting;
    IssueRead();
  }

  bool RegisterSend() {
    return Register(ConnAccess::state(conn_),
                    std::shared_ptr<AsyncPending>(shared_from_this(), &send_slot_));
  }

  void IssueRead() {
    read_tag_.ref = shared_from_this();
    reader_->Read(&read_buffer_, HandOver(&read_tag_));
  }

  void IssueWritesDone() {
    write_tag_.ref = shared_from_this();
    writer_->WritesDone(HandOver(&write_tag_));
  }

  // Finishes the call once it is over or nobody wants it, as soon as the
  // platform allows; lets go of the call once nothing of it is in flight.
  void Advance() {
    if (finished_) {
      if (!write_tag_.ref && core_) Drop();
      return;
    }
    if (call_ == nullptr || call_op_ != CallOp::kNone || read_tag_.ref) return;
    const bool wanted = !end_ && (handle_alive_ || recv_wait_ != RecvWait::kNone ||
                                  send_wait_ != SendWait::kNone);
    if (wanted && !over_) return;
    if (!wanted) core_->context().TryCancel();
    call_op_ = CallOp::kFinishing;
    call_tag_.ref = shared_from_this();
    call_->Finish(&finish_status_, HandOver(&call_tag_));
  }

  void FailOpen(std::unique_lock<std::mutex>& lock, Status status) {
    finished_ = true;
    Drop();
    recv_wait_ = RecvWait::kNone;
    end_ = status;
    auto done = std::move(open_done_);
    lock.unlock();
    DeliverSoon(conn_, std::move(status), std::move(done));
  }

  // The call's context goes now, not with the last reference to the stream,
  // as it holds the connection's channel.
  void Drop() {
    call_ = nullptr;
    reader_ = nullptr;
    writer_ = nullptr;
    core_.reset();
  }

  Conn conn_;
  const CallKind kind_;
  std::optional<CallCore> core_;

  std::mutex mu_;
  CallOp call_op_ = CallOp::kNone;
  RecvWait recv_wait_ = RecvWait::kNone;
  SendWait send_wait_ = SendWait::kNone;
  bool handle_alive_ = false;
  bool abandoned_ = false;
  bool over_ = false;       // the call has ended: Finish collects its status
  bool finished_ = false;   // Finish is done (or the call never started)
  bool send_closed_ = false;
  bool answered_ = false;
  std::optional<Status> end_;  // the end, once known to this side
  Status decode_error_;
  Callback<void(Status)> open_done_;
  Callback<void(StatusOr<bool>)> recv_done_;
  Callback<void(Status)> send_done_;
  google::protobuf::Message* recv_message_ = nullptr;

  // The platform's stream, owned by the call (the core's context).
  grpc::internal::ClientAsyncStreamingInterface* call_ = nullptr;
  grpc::internal::AsyncReaderInterface<grpc::ByteBuffer>* reader_ = nullptr;
  grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* writer_ = nullptr;
  grpc::ByteBuffer read_buffer_;
  grpc::Status finish_status_;
  SideTag call_tag_{this, &AsyncStream::OnCall};
  SideTag read_tag_{this, &AsyncStream::OnRead};
  SideTag write_tag_{this, &AsyncStream::OnWritten};
  SendSlot send_slot_{this};
};

namespace {

std::shared_ptr<AsyncStream> Prepare(const Conn& conn, const Context& ctx, std::string_view method,
                                     const google::protobuf::Message* request,
                                     const CallOptions& options, CallKind kind) {
  const opt::Retry* retry = FindRetry(options);
  if (retry == nullptr) return std::make_shared<AsyncStream>(conn, ctx, method, request, options, kind);
  auto state = std::make_shared<AsyncRetry>(conn, ctx, method, request, options, *retry);
  auto stream = std::make_shared<AsyncStream>(conn, state->ctx, method, request,
                                              state->retrier.options(), kind);
  stream->retry = std::move(state);
  return stream;
}

}  // namespace

std::shared_ptr<AsyncBody> PrepareStream(const Conn& conn, const Context& ctx,
                                         std::string_view method,
                                         const google::protobuf::Message& request,
                                         const CallOptions& options) {
  return Prepare(conn, ctx, method, &request, options, CallKind::kServerStream);
}

std::shared_ptr<AsyncBody> PrepareWritableStream(const Conn& conn, const Context& ctx,
                                                 std::string_view method,
                                                 const CallOptions& options, bool bidi) {
  return Prepare(conn, ctx, method, nullptr, options,
                 bidi ? CallKind::kBidiStream : CallKind::kClientStream);
}

void StartStream(std::shared_ptr<AsyncBody> body, Callback<void(Status)> done) {
  // Only what PrepareStream and PrepareWritableStream made is opened.
  auto stream = std::static_pointer_cast<AsyncStream>(std::move(body));
  if (auto retry = std::move(stream->retry)) {
    // Each later attempt opens the same stream again, as a new call.
    const AsyncRetry* r = retry.get();  // lives as long as the attempts
    return RunAttempts(
        std::move(retry),
        [stream, r](bool first, Callback<void(Status)> ended) {
          if (!first) stream->Reopen(r->ctx, r->method, r->request.get(), r->retrier.options());
          stream->Open(std::move(ended));
        },
        std::move(done));
  }
  stream->Open(std::move(done));
}

namespace {
// A handle that was moved from has no stream: done gets FailedPrecondition.
Status MovedFrom() {
  return Status(StatusCode::FAILED_PRECONDITION, "the stream handle was moved from");
}
bool Moved(AsyncBody* stream, Callback<void(StatusOr<bool>)>& done) {
  if (stream != nullptr) return false;
  DeliverEnd(Conn(), std::move(done), MovedFrom());
  return true;
}
bool Moved(AsyncBody* stream, Callback<void(Status)>& done) {
  if (stream != nullptr) return false;
  DeliverSoon(Conn(), MovedFrom(), std::move(done));
  return true;
}
}  // namespace

void StartRecv(std::shared_ptr<AsyncBody> stream, google::protobuf::Message* message,
               Callback<void(StatusOr<bool>)> done) {
  if (Moved(stream.get(), done)) return;
  stream->Recv(message, std::move(done));
}

void StartAnswer(std::shared_ptr<AsyncBody> stream, google::protobuf::Message* message,
                 Callback<void(StatusOr<bool>)> done) {
  if (Moved(stream.get(), done)) return;
  stream->Answer(message, std::move(done));
}

void OutgoingDelete::operator()(Outgoing* message) const noexcept { delete message; }

EncodedWrite EncodeForWrite(const std::shared_ptr<AsyncBody>& stream,
                            const google::protobuf::Message& message) {
  return EncodedWrite(new Outgoing(EncodeOutgoing(stream ? stream->conn() : Conn(), message)));
}

void StartWrite(std::shared_ptr<AsyncBody> stream, EncodedWrite message,
                Callback<void(Status)> done) {
  if (Moved(stream.get(), done)) return;
  stream->Send(std::move(message), std::move(done));
}

void StartWritesDone(std::shared_ptr<AsyncBody> stream,
                     Callback<void(Status)> done) {
  if (Moved(stream.get(), done)) return;
  stream->WritesDone(std::move(done));
}

void AbandonStream(AsyncBody& stream) { stream.Abandon(); }

}  // namespace velkora::sdk::internal
