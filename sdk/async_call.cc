// The asynchronous unary call.
#include <memory>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/async.h"
#include "sdk/internal/call_core.h"
#include "sdk/internal/completion.h"
#include "sdk/internal/conn_state.h"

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
    core_.RefuseRetry();
  }

  // Must run on a call already owned by a shared_ptr, since shared_from_this is used below. A
  // failure before the platform call starts goes through Fail.
  void Start(google::protobuf::Message* response, std::move_only_function<void(Status)> done) {
    response_ = response;
    done_ = std::move(done);
    response_->Clear();
    if (Status s = core_.Begin(); !s.ok()) return Fail(std::move(s));
    // From here on the outcome belongs to whoever takes it from the set.
    if (!Register(ConnAccess::state(core_.conn()), shared_from_this())) return Fail(ClosedStatus());
    // The call holds itself until its event arrives, because the platform writes into
    // response_buffer_ and status_ even after Close has taken the call from the set. This must
    // precede Finish, whose event may run on another thread at once.
    inflight_ = shared_from_this();
    auto* reader = grpc::internal::ClientAsyncResponseReaderHelper::Create<grpc::ByteBuffer>(
        core_.channel(), CompletionQueue(), core_.Method(), &core_.context(), core_.TakeRequest());
    reader->StartCall();
    reader->Finish(&response_buffer_, &status_, HandOver(this));
  }

  void Proceed(bool) override {
    // Breaks the self-reference but keeps the call alive until this method returns.
    auto self = std::move(inflight_);
    ConnState* conn = ConnAccess::state(core_.conn());
    Status status = core_.End(status_);
    if (!Take(conn, this)) {  // Close completed it already
      core_.Release();
      return;
    }
    // Decoded only after Take succeeds: if Close won, done may already have run and the caller's
    // response may be gone.
    if (status.ok()) status = core_.Receive(response_buffer_, response_);
    core_.Release();
    RunTaken(conn, [&] {
      core_.RunAfterHooks();
      // Moved to a local so that the callback and its captures die here, not with the last
      // reference to the call.
      auto done = std::move(done_);
      done(std::move(status));
    });
  }

  // Leaves core_ and the buffers alone, as the platform operation may still be using them; Proceed
  // releases the core later.
  void DeliverClosed() override {
    auto done = std::move(done_);
    done(ClosedStatus());
  }

 private:
  void Fail(Status status) {
    core_.Release();
    DeliverSoon(core_.conn(), std::move(status), std::move(done_));
  }

  CallCore core_;
  grpc::ByteBuffer response_buffer_;
  grpc::Status status_;
  // Owned by the caller, who must keep it alive until done runs.
  google::protobuf::Message* response_ = nullptr;
  std::move_only_function<void(Status)> done_;
  std::shared_ptr<AsyncCall> inflight_;
};

void AsyncCallDeleter::operator()(AsyncCall* call) const { delete call; }

PreparedCall PrepareUnary(const Conn& conn, const Context& ctx, std::string_view method,
                          const google::protobuf::Message& request, const CallOptions& options) {
  return PreparedCall(new AsyncCall(conn, ctx, method, request, options));
}

void StartUnary(PreparedCall call, google::protobuf::Message* response,
                std::move_only_function<void(Status)> done) {
  // Taking shared ownership is what makes shared_from_this work in Start.
  std::shared_ptr<AsyncCall> shared(std::move(call));
  shared->Start(response, std::move(done));
}

}  // namespace velkora::sdk::internal
