// The asynchronous unary call.
#include <memory>
#include <mutex>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/async.h"
#include "sdk/base/call_options.h"
#include "sdk/call/call_core.h"
#include "sdk/call/platform_call.h"
#include "sdk/call/retry.h"
#include "sdk/transport/state_wait.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"

namespace velkora::sdk::internal {

// One unary call. Held by shared pointers: the caller's start, the pending
// set and the platform operation in flight. Its outcome is delivered by its
// one platform event, or by Close.
class AsyncCall final : public Tag, public AsyncPending, public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(const Conn& conn, const Context& ctx, std::string_view method,
            const google::protobuf::Message& request, const CallOptions& options)
      : core_(conn, ctx, method, options, CallKind::kUnary, true) {
    core_.SetRequest(request);
  }

  // Set on the first attempt of a call under the retry option.
  std::shared_ptr<AsyncRetry> retry;
  // While the call is prepared but not started: the reference a PreparedCall
  // stands for (allocated with its count, in one piece).
  std::shared_ptr<AsyncCall> prepared;

  void Start(google::protobuf::Message* response, Callback<void(Status)> done) {
    response_ = response;
    done_ = std::move(done);
    response_->Clear();
    if (Status s = core_.Begin(); !s.ok()) return Fail(std::move(s));
    // From here on the outcome belongs to whoever takes it from the set.
    if (!Register(ConnAccess::state(core_.conn()), shared_from_this())) return Fail(ClosedStatus());
    // The platform's operations are started on a completion thread, the one
    // that polls: started from another thread, they would contend with it
    // for the connection's transport, which gRPC then resolves by handing
    // the transport's work to a thread of its own (a third thread per call).
    // Close meanwhile takes the outcome from the pending set and cancels the
    // context, and the call then starts cancelled.
    if (OnCompletionThread()) return Launch();
    Post([self = shared_from_this()] { self->Launch(); });
  }

  void Launch() {
    // The answer is read as a stream is, on the same unary method, so that a
    // second message is seen and ends the call at once (the platform's unary
    // reader waits for the status behind it, which may never come). One
    // chain of events, each holding the call: the start, the answer, the
    // status, and a second answer looked for when the status does not come
    // at once.
    std::lock_guard lock(mu_);
    inflight_ = shared_from_this();
    call_ = PlatformAccess::CreateCall(core_.channel(), core_.Method(), &core_.context(),
                                       CompletionQueue());
    // The request sent and closed, and the header read, in one batch, as the
    // platform's own unary reader starts (its stream reader takes two). The
    // header is still read before any message: the platform refuses an
    // encoding it does not accept when the header arrives, and a message
    // read with the header may be inflated before that; the answer's read
    // is handed over only once this batch is done. The batch is done once
    // the request is written out, too: a gateway that never lets it through
    // (its flow-control window held shut) keeps the call until its deadline
    // or Close, as the blocking call always has, even if it sends a second
    // answer.
    ops_.PrepareStart(&core_.context(), core_.TakeRequest());
    stage_ = Stage::kStart;
    Perform(ops_.start, this);
  }

  // The events of the start, the answer and the status.
  void Proceed(bool ok) override {
    Step step;
    std::weak_ptr<AsyncCall> look_later;
    {
      // Each operation is handed to the platform under the lock, and its
      // event takes the lock first. The platform's own hand-off orders them
      // too, but out of ThreadSanitizer's sight; the lock makes what one
      // thread did to the call (the platform's reader included) visibly come
      // before what the thread of the next event does, up to the call's end.
      std::lock_guard lock(mu_);
      step = Next(ok);
      if (step == Step::kGoingOn) return;
      // Taken under the lock: once it is let go, the status's event may end
      // the call on another thread. Weak: a call that has ended by the time
      // of the look is let go at its end, not held till then.
      if (step == Step::kLookLater) look_later = weak_from_this();
    }
    if (step == Step::kLookLater) {
      RunAfter(UnaryOps::kStatusGrace, [weak = std::move(look_later)] {
        if (auto self = weak.lock()) self->LookForSecond();
      });
      return;
    }
    Finished();
  }

  enum class Step { kGoingOn, kLookLater, kEnded };

  // Hands the call's next operation to the platform: whether the call goes
  // on, should look for a second answer a little later, or has ended (the
  // status, and the second read if one was started, done).
  Step Next(bool ok) {
    switch (stage_) {
      case Stage::kStart:
        // The answer is read whatever the start's outcome, which joins the
        // sends' to the header's. A send that failed does not mean there is
        // no answer (a gateway may answer and close before it has read all of
        // the request: the answer and its status are kept); a header that
        // failed has cancelled the call, and the read then ends at once.
        stage_ = Stage::kAnswer;
        ops_.PrepareRead(&response_buffer_);
        Perform(ops_.read, this);
        return Step::kGoingOn;
      case Stage::kAnswer:
        // The status, and after an answer, a second answer looked for if the
        // status is late (platform_call.h says why).
        answered_ = ok;
        stage_ = Stage::kStatus;
        ops_.PrepareFinish(&core_.context(), &status_);
        Perform(ops_.finish, this);
        return ok ? Step::kLookLater : Step::kGoingOn;
      case Stage::kStatus:
        stage_ = Stage::kEnded;
        // With a second read under way, its event ends the call.
        return second_reading_ ? Step::kGoingOn : Step::kEnded;
      case Stage::kEnded:
        break;
    }
    return Step::kEnded;
  }

  // Starts the read of a second answer, unless the status came meanwhile.
  void LookForSecond() {
    std::lock_guard lock(mu_);
    if (stage_ != Stage::kStatus) return;
    second_reading_ = true;
    ops_.PrepareRead(&extra_buffer_);
    Perform(ops_.read, &second_read_);
  }

  // The second read's event.
  void SecondRead(bool ok) {
    {
      std::lock_guard lock(mu_);
      second_reading_ = false;
      second_ = ok;
      if (ok) core_.context().TryCancel();
      extra_buffer_.Clear();
      if (stage_ != Stage::kEnded) return;  // the status's event ends the call
    }
    Finished();
  }

  void Finished() {
    auto self = std::move(inflight_);
    ConnState* conn = ConnAccess::state(core_.conn());
    if (status_.ok() && !answered_) status_ = NoUnaryAnswer();
    Status status = core_.End(status_);
    if (second_) {
      status = SecondUnaryAnswer();
      core_.SetOutcome(status);
    }
    if (!Take(conn, this)) {  // Close completed it already
      core_.Release();
      return;
    }
    if (status.ok()) status = core_.Receive(response_buffer_, response_);
    core_.Release();
    RunTaken(conn, [&] {
      core_.RunAfterHooks();
      auto done = std::move(done_);
      done(std::move(status));
    });
  }

  void DeliverClosed() override {
    auto done = std::move(done_);
    done(ClosedStatus());
  }

 private:
  void Fail(Status status) {
    core_.Release();
    DeliverSoon(core_.conn(), std::move(status), std::move(done_));
  }

  template <class Ops>
  void Perform(Ops& ops, Tag* tag) {
    ops.set_output_tag(HandOver(tag));
    call_.PerformOps(&ops);
  }

  // The tag of the second read, whose event comes beside the status's.
  class SecondReadTag final : public Tag {
   public:
    explicit SecondReadTag(AsyncCall* call) : call_(call) {}
    void Proceed(bool ok) override { call_->SecondRead(ok); }

   private:
    AsyncCall* call_;
  };

  enum class Stage { kStart, kAnswer, kStatus, kEnded };

  CallCore core_;
  std::mutex mu_;
  grpc::internal::Call call_;  // the context's platform call, once launched
  UnaryOps ops_;
  Stage stage_ = Stage::kStart;
  bool answered_ = false;
  bool second_ = false;
  bool second_reading_ = false;  // the second read handed to the platform, not yet done
  SecondReadTag second_read_{this};
  grpc::ByteBuffer response_buffer_;
  grpc::ByteBuffer extra_buffer_;
  grpc::Status status_;
  google::protobuf::Message* response_ = nullptr;
  Callback<void(Status)> done_;
  std::shared_ptr<AsyncCall> inflight_;
};

// A prepared call never started: the reference it held on itself goes, and
// with it the call.
void AsyncCallDeleter::operator()(AsyncCall* call) const {
  auto last = std::move(call->prepared);
}

namespace {

PreparedCall Prepared(std::shared_ptr<AsyncCall> call) {
  AsyncCall* raw = call.get();
  raw->prepared = std::move(call);
  return PreparedCall(raw);
}

}  // namespace

PreparedCall PrepareUnary(const Conn& conn, const Context& ctx, std::string_view method,
                          const google::protobuf::Message& request, const CallOptions& options) {
  if (const opt::Retry* retry = FindRetry(options)) {
    auto state = std::make_shared<AsyncRetry>(conn, ctx, method, &request, options, *retry);
    auto call = std::make_shared<AsyncCall>(conn, state->ctx, method, request,
                                            state->retrier.options());
    call->retry = std::move(state);
    return Prepared(std::move(call));
  }
  return Prepared(std::make_shared<AsyncCall>(conn, ctx, method, request, options));
}

void StartUnary(PreparedCall call, google::protobuf::Message* response,
                Callback<void(Status)> done) {
  std::shared_ptr<AsyncCall> shared = std::move(call.release()->prepared);
  if (auto retry = std::move(shared->retry)) {
    // The first attempt is the call prepared; each later one a new call.
    const AsyncRetry* r = retry.get();  // lives as long as the attempts
    return RunAttempts(
        std::move(retry),
        [first = std::move(shared), r, response](bool is_first,
                                                  Callback<void(Status)> ended) mutable {
          auto call = is_first ? std::move(first)
                               : std::make_shared<AsyncCall>(r->conn, r->ctx, r->method,
                                                             *r->request, r->retrier.options());
          call->Start(response, std::move(ended));
        },
        std::move(done));
  }
  shared->Start(response, std::move(done));
}

}  // namespace velkora::sdk::internal
