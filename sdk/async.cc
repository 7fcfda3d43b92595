// The asynchronous calls and streams: one completion queue for the process,
// polled by a fixed number of library threads, and the operations whose
// platform events arrive on it.
//
// Exactly-once delivery: an operation that owes its caller an outcome sits in
// its connection's pending set. Whoever takes it out of the set delivers it:
// the operation itself when its platform event arrives, or Close (which
// completes it with Unavailable). Deliveries are counted on the connection
// while they run, so Close can wait until none runs any more.
#include "sdk/async.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include "sdk/internal/call.h"
#include "sdk/internal/monitor.h"
#include "sdk/internal/retry.h"
#include "sdk/internal/state.h"

namespace velkora::sdk::internal {
namespace {

// The number of threads that poll the completion queue and run completions.
constexpr int kCompletionThreads = 2;
// Method paths registered per connection and kind; calls on further paths
// (only a dispatcher with unbounded paths makes them) go unregistered.
constexpr std::size_t kMaxRegisteredMethods = 1024;

// An event source on the completion queue.
class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// The completion queue hands a tag from the thread that started an operation
// to the thread that polls it, through synchronisation inside the platform's
// uninstrumented code: ThreadSanitizer is told of the hand-over here.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
Tag* HandOver(Tag* tag) {
  __tsan_release(tag);
  return tag;
}
void TakeOver(void* tag) { __tsan_acquire(tag); }
#else
Tag* HandOver(Tag* tag) { return tag; }
void TakeOver(void*) {}
#endif

thread_local bool t_completion_thread = false;

// Completion threads never end, so a connection may keep pointers to theirs.
thread_local Deliverer t_deliverer;

// The connections whose Close is waiting for completions, one entry per wait.
std::mutex g_waits_mu;
std::vector<ConnState*> g_waits;

// Whether a completion of conn that runs on thread d must return before a
// Close called on this thread may: not when it runs on this very thread (it
// returns after Close does), nor when this is a completion thread and d waits
// in a Close itself. With two completion threads, d then waits for this one,
// and waiting for d would wait forever.
bool MustWaitFor(const Deliverer* d) {
  if (d == &t_deliverer) return false;
  return !(t_completion_thread && d->in_close.load());
}

// Wakes every Close that waits, so that it looks again at whom it waits for.
void WakeCloseWaits() {
  std::lock_guard lock(g_waits_mu);
  for (ConnState* conn : g_waits) {
    { std::lock_guard conn_lock(conn->mu); }
    conn->delivered.notify_all();
  }
}

class Engine {
 public:
  static Engine& Get() {
    // Never destroyed: its threads poll for the life of the process.
    static Engine* engine = new Engine();
    return *engine;
  }

  grpc::CompletionQueue* cq() { return &cq_; }

  // Runs fn on a completion thread, soon.
  void Post(std::move_only_function<void()> fn) {
    auto* posted = new Posted(std::move(fn));
    posted->alarm.Set(&cq_, gpr_now(GPR_CLOCK_MONOTONIC), HandOver(posted));
  }

 private:
  class Posted final : public Tag {
   public:
    explicit Posted(std::move_only_function<void()> fn) : fn_(std::move(fn)) {}
    void Proceed(bool) override {
      auto fn = std::move(fn_);
      delete this;
      fn();
    }
    grpc::Alarm alarm;

   private:
    std::move_only_function<void()> fn_;
  };

  Engine() {
    QuietPlatformLogs();
    for (int i = 0; i < kCompletionThreads; ++i) {
      std::thread([this] { Run(); }).detach();
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vlk-completion");
    t_completion_thread = true;
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      TakeOver(tag);
      static_cast<Tag*>(tag)->Proceed(ok);
    }
  }

  grpc::CompletionQueue cq_;
};

// Puts p in conn's pending set; false (and nothing done) once conn is closed.
bool Register(ConnState* conn, std::shared_ptr<AsyncPending> p) {
  std::lock_guard lock(conn->mu);
  if (conn->closed) return false;
  AsyncPending* key = p.get();
  conn->pending.emplace(key, std::move(p));
  return true;
}

// Takes p out of conn's pending set: true when it was there, and the caller
// then delivers it through RunTaken. The caller holds its own reference.
bool Take(ConnState* conn, AsyncPending* p) {
  decltype(conn->pending)::node_type node;
  std::lock_guard lock(conn->mu);
  node = conn->pending.extract(p);
  if (!node) return false;
  ++conn->delivering;
  conn->delivering_on.push_back(&t_deliverer);
  return true;
}

// Runs the delivery of an outcome taken from conn on this thread, then
// uncounts it. No lock of the library is held while fn runs.
template <class F>
void RunTaken(ConnState* conn, F&& fn) {
  std::forward<F>(fn)();
  std::lock_guard lock(conn->mu);
  --conn->delivering;
  auto& on = conn->delivering_on;
  on.erase(std::find(on.begin(), on.end(), &t_deliverer));
  conn->delivered.notify_all();
}

// Delivers an outcome that Close took (and counted) on this thread.
void RunClosed(ConnState* conn, AsyncPending& p) {
  {
    std::lock_guard lock(conn->mu);
    conn->delivering_on.push_back(&t_deliverer);
  }
  RunTaken(conn, [&] { p.DeliverClosed(); });
}

// An outcome known before anything was sent (or a stream's end, asked for
// again): delivered from the completion queue all the same, as Unavailable if
// Close comes first.
class Soon final : public AsyncPending {
 public:
  using Fn = std::move_only_function<void(Status)>;
  Soon(Status outcome, Fn fn) : outcome_(std::move(outcome)), fn_(std::move(fn)) {}
  void DeliverClosed() override { Run(ClosedStatus()); }
  void Deliver() { Run(std::move(outcome_)); }

 private:
  void Run(Status status) {
    auto fn = std::move(fn_);
    fn(std::move(status));
  }
  Status outcome_;
  Fn fn_;
};

// fn receives outcome, or Unavailable if Close comes first.
void DeliverSoon(const Conn& conn, Status outcome, Soon::Fn fn) {
  auto soon = std::make_shared<Soon>(std::move(outcome), std::move(fn));
  ConnState* state = ConnAccess::state(conn);
  bool registered = state != nullptr && Register(state, soon);
  Engine::Get().Post([conn, soon, registered] {
    ConnState* state = ConnAccess::state(conn);
    if (!registered) {
      soon->Deliver();
    } else if (Take(state, soon.get())) {
      RunTaken(state, [&] { soon->Deliver(); });
    }
  });
}

// A stream's end (OK: no more messages) as a Recv's outcome, the same way.
void DeliverEnd(const Conn& conn, std::move_only_function<void(StatusOr<bool>)> done, Status end) {
  DeliverSoon(conn, std::move(end), [done = std::move(done)](Status end) mutable {
    if (end.ok()) {
      done(false);
    } else {
      done(std::unexpected(std::move(end)));
    }
  });
}

// The method as registered on this connection's channel, registering it on
// first use; the name stays valid for the connection's life.
grpc::internal::RpcMethod Method(ConnState* conn, const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& path, grpc::internal::RpcMethod::RpcType type) {
  auto& table = conn->methods[type == grpc::internal::RpcMethod::NORMAL_RPC ? 0 : 1];
  std::lock_guard lock(conn->mu);
  auto it = table.find(path);
  if (it == table.end()) {
    if (table.size() >= kMaxRegisteredMethods) return grpc::internal::RpcMethod(path.c_str(), type);
    it = table.emplace(path, nullptr).first;
    it->second = std::make_unique<grpc::internal::RpcMethod>(it->first.c_str(), type, channel);
  }
  return *it->second;
}

// The request, kept for the payload trace when that is on; the caller's may
// be gone by the time the call starts.
std::unique_ptr<google::protobuf::Message> CopyForTrace(const Conn& conn,
                                                        const google::protobuf::Message& request) {
  ConnState* state = ConnAccess::state(conn);
  if (state == nullptr || !state->observer || !state->observer->config().payload) return nullptr;
  std::unique_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  return copy;
}

grpc::ByteBuffer Buffer(std::string payload) {
  grpc::Slice slice(std::move(payload));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

void CompleteClosed(ConnState& conn, std::vector<std::shared_ptr<AsyncPending>> taken) {
  if (t_completion_thread) {
    for (auto& p : taken) RunClosed(&conn, *p);
  } else {
    for (auto& p : taken) {
      Engine::Get().Post([conn = &conn, p = std::move(p)] { RunClosed(conn, *p); });
    }
  }
  taken.clear();
  {
    std::lock_guard lock(g_waits_mu);
    g_waits.push_back(&conn);
  }
  if (t_completion_thread) {
    t_deliverer.in_close.store(true);
    WakeCloseWaits();
  }
  {
    std::unique_lock lock(conn.mu);
    conn.delivered.wait(lock, [&] {
      // Counted but not yet on a thread (Close's own, posted) are waited for.
      return conn.delivering == std::count_if(conn.delivering_on.begin(), conn.delivering_on.end(),
                                              [](const Deliverer* d) { return !MustWaitFor(d); });
    });
  }
  t_deliverer.in_close.store(false);
  std::lock_guard lock(g_waits_mu);
  g_waits.erase(std::find(g_waits.begin(), g_waits.end(), &conn));
}

// One unary call. Held by shared pointers: the caller's start, the pending
// set and the platform operation in flight.
class AsyncCall final : public Tag, public AsyncPending, public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(const Conn& conn, const Context& ctx, std::string_view method,
            const google::protobuf::Message& request, const CallOptions& options)
      : conn_(conn), ctx_(ctx), method_(method), options_(options),
        request_(CopyForTrace(conn, request)) {
    encoded_ = Encode(request, &payload_);
    if (encoded_.ok()) encoded_ = RefuseRetry(options);
  }

  void Start(google::protobuf::Message* response, std::move_only_function<void(Status)> done) {
    response_ = response;
    done_ = std::move(done);
    response_->Clear();
    if (!encoded_.ok()) return Fail(encoded_);
    ApplyBefore(options_, call_);
    guard_.emplace(conn_, ctx_, call_, CallInfo{method_, CallKind::kUnary, true});
    if (!guard_->start_status().ok()) return Fail(guard_->start_status());
    ConnState* conn = ConnAccess::state(conn_);
    grpc::internal::RpcMethod method = Method(conn, guard_->shared_channel(), method_,
                                              grpc::internal::RpcMethod::NORMAL_RPC);
    // From here on the outcome belongs to whoever takes it from the set.
    if (!Register(conn, shared_from_this())) return Fail(ClosedStatus());
    inflight_ = shared_from_this();
    guard_->Sent(payload_.size(), request_.get());
    auto* reader = grpc::internal::ClientAsyncResponseReaderHelper::Create<grpc::ByteBuffer>(
        guard_->channel(), Engine::Get().cq(), method, &call_, Buffer(std::move(payload_)));
    reader->StartCall();
    reader->Finish(&response_buffer_, &status_, HandOver(this));
  }

  void Proceed(bool) override {
    auto self = std::move(inflight_);
    ConnState* conn = ConnAccess::state(conn_);
    if (!Take(conn, this)) {  // Close completed it already
      guard_->Translate(Status::FromGrpc(status_));
      guard_->Release();
      return;
    }
    Status status = guard_->Translate(Status::FromGrpc(status_));
    if (status.ok()) {
      status = Decode(response_buffer_, response_);
      if (status.ok()) {
        guard_->Received(response_buffer_.Length(), response_);
      } else {
        guard_->SetOutcome(status);
      }
    }
    guard_->Release();
    RunTaken(conn, [&] {
      ApplyAfter(options_, call_);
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
    if (guard_) guard_->Release();
    DeliverSoon(conn_, std::move(status), std::move(done_));
  }

  Conn conn_;
  Context ctx_;
  std::string method_;
  CallOptions options_;
  std::string payload_;
  std::unique_ptr<google::protobuf::Message> request_;  // only while payloads are traced
  Status encoded_;
  grpc::ClientContext call_;
  std::optional<CallGuard> guard_;
  grpc::ByteBuffer response_buffer_;
  grpc::Status status_;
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
  std::shared_ptr<AsyncCall> shared(std::move(call));
  shared->Start(response, std::move(done));
}

// One server-streaming call: opened once, then one platform read per Recv,
// then its status. At most one platform operation is in flight at a time;
// every change of state happens under mu_.
class AsyncStream final : public Tag,
                          public AsyncPending,
                          public AsyncOpenStream,
                          public std::enable_shared_from_this<AsyncStream> {
 public:
  AsyncStream(const Conn& conn, const Context& ctx, std::string_view method,
              const google::protobuf::Message& request, const CallOptions& options)
      : conn_(conn), ctx_(ctx), method_(method), options_(options),
        request_(CopyForTrace(conn, request)) {
    encoded_ = Encode(request, &payload_);
    if (encoded_.ok()) encoded_ = RefuseRetry(options);
  }

  void Open(std::move_only_function<void(Status)> done) {
    // Nothing else sees the stream yet: the call options' hooks run unlocked.
    if (encoded_.ok()) {
      ApplyBefore(options_, *call_);
      guard_.emplace(conn_, ctx_, *call_, CallInfo{method_, CallKind::kServerStream, true});
    }
    std::unique_lock lock(mu_);
    open_done_ = std::move(done);
    waiting_ = Waiting::kOpen;
    if (!encoded_.ok()) return FailOpen(lock, encoded_);
    if (!guard_->start_status().ok()) return FailOpen(lock, guard_->start_status());
    ConnState* conn = ConnAccess::state(conn_);
    grpc::internal::RpcMethod method = Method(conn, guard_->shared_channel(), method_,
                                              grpc::internal::RpcMethod::SERVER_STREAMING);
    if (!Register(conn, shared_from_this())) return FailOpen(lock, ClosedStatus());
    {
      std::lock_guard conn_lock(conn->mu);
      conn->open_streams.emplace(this, weak_from_this());
    }
    guard_->Sent(payload_.size(), request_.get());
    reader_ = grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        guard_->channel(), Engine::Get().cq(), method, &*call_, Buffer(std::move(payload_)), false,
        nullptr);
    phase_ = Phase::kOpening;
    inflight_ = shared_from_this();
    reader_->StartCall(HandOver(this));
  }

  void Recv(google::protobuf::Message* message, std::move_only_function<void(StatusOr<bool>)> done) {
    std::unique_lock lock(mu_);
    if (end_) {
      Status end = *end_;
      lock.unlock();
      return DeliverEnd(conn_, std::move(done), std::move(end));
    }
    if (waiting_ != Waiting::kNone || phase_ != Phase::kIdle || !reader_alive_) {
      Status refused(StatusCode::FAILED_PRECONDITION,
                     waiting_ == Waiting::kRecv ? "a Recv is already pending on this stream"
                                                : "the stream reader is gone");
      lock.unlock();
      return DeliverEnd(conn_, std::move(done), std::move(refused));
    }
    recv_done_ = std::move(done);
    recv_message_ = message;
    waiting_ = Waiting::kRecv;
    if (!Register(ConnAccess::state(conn_), shared_from_this())) {
      // Close came while nothing was pending: the stream has ended with it.
      end_ = ClosedStatus();
      waiting_ = Waiting::kNone;
      auto pending = std::move(recv_done_);
      Advance();
      lock.unlock();
      return DeliverEnd(conn_, std::move(pending), ClosedStatus());
    }
    message->Clear();
    phase_ = Phase::kReading;
    inflight_ = shared_from_this();
    reader_->Read(&read_buffer_, HandOver(this));
  }

  void Abandon() {
    std::lock_guard lock(mu_);
    reader_alive_ = false;
    abandoned_ = true;
    // An operation in flight returns at once; an idle stream is finished.
    if (phase_ == Phase::kOpening || phase_ == Phase::kReading) call_->TryCancel();
    Advance();
  }

  void Proceed(bool ok) override {
    std::shared_ptr<AsyncStream> self;  // outlives the lock: it may be the last reference
    std::unique_lock lock(mu_);
    self = std::move(inflight_);
    ConnState* conn = ConnAccess::state(conn_);
    switch (phase_) {
      case Phase::kOpening:
        phase_ = Phase::kIdle;
        if (!ok) return IssueFinish();  // its status says why
        if (waiting_ == Waiting::kOpen && Take(conn, this)) {
          waiting_ = Waiting::kNone;
          reader_alive_ = true;  // the open completion makes the reader
          auto done = std::move(open_done_);
          lock.unlock();
          return RunTaken(conn, [&] { done(Status()); });
        }
        return Advance();
      case Phase::kReading:
        phase_ = Phase::kIdle;
        if (!ok) return IssueFinish();
        if (waiting_ == Waiting::kRecv) {
          // Close may have taken the Recv but not yet delivered it: the
          // message it owns stays alive until then, as that needs mu_.
          const std::size_t size = read_buffer_.Length();
          Status decoded = Decode(read_buffer_, recv_message_);
          read_buffer_.Clear();
          if (decoded.ok()) guard_->Received(size, recv_message_);
          if (!decoded.ok()) {
            // The stream ends with the decoding error, once it has finished.
            decode_error_ = decoded;
            call_->TryCancel();
            return IssueFinish();
          }
          if (Take(conn, this)) {
            waiting_ = Waiting::kNone;
            auto done = std::move(recv_done_);
            lock.unlock();
            return RunTaken(conn, [&] { done(true); });
          }
        }
        return Advance();
      case Phase::kFinishing: {
        phase_ = Phase::kDone;
        {
          std::lock_guard conn_lock(conn->mu);
          conn->open_streams.erase(this);
        }
        Status platform = Status::FromGrpc(finish_status_);
        Status end = guard_->Translate(platform);
        if (!decode_error_.ok()) {
          end = decode_error_;
        } else if (abandoned_ && end == platform && end.code() == StatusCode::CANCELLED) {
          end = Status(StatusCode::CANCELLED, "the stream reader was destroyed");
        }
        guard_->SetOutcome(end);
        guard_->Release();
        if (!end_) end_ = end;
        if (waiting_ == Waiting::kNone || !Take(conn, this)) return ReleaseCall();
        const Waiting waiting = std::exchange(waiting_, Waiting::kNone);
        // A stream that ended before it was seen to open: with OK it has
        // opened and already ended, as for a blocking open.
        if (waiting == Waiting::kOpen && end.ok()) reader_alive_ = true;
        {
          // The completions (and all they hold) go before the lock is taken
          // again: dropping them may destroy the reader, which takes it.
          auto open = std::move(open_done_);
          auto recv = std::move(recv_done_);
          lock.unlock();
          RunTaken(conn, [&] {
            ApplyAfter(options_, *call_);
            if (waiting == Waiting::kOpen) {
              open(end);
            } else if (end.ok()) {
              recv(false);
            } else {
              recv(std::unexpected(end));
            }
          });
        }
        lock.lock();
        return ReleaseCall();
      }
      case Phase::kNew:
      case Phase::kIdle:
      case Phase::kDone:
        return;
    }
  }

  void EndClosed() override {
    std::lock_guard lock(mu_);
    // A Recv pending now is Close's to complete (DeliverClosed).
    if (waiting_ != Waiting::kNone) return;
    if (!end_) end_ = ClosedStatus();
    Advance();
  }

  void DeliverClosed() override {
    std::unique_lock lock(mu_);
    if (!end_) end_ = ClosedStatus();
    const Waiting waiting = std::exchange(waiting_, Waiting::kNone);
    auto open = std::move(open_done_);
    auto recv = std::move(recv_done_);
    Advance();
    lock.unlock();
    if (waiting == Waiting::kOpen) {
      open(ClosedStatus());
    } else if (waiting == Waiting::kRecv) {
      recv(std::unexpected(ClosedStatus()));
    }
  }

 private:
  enum class Phase { kNew, kOpening, kIdle, kReading, kFinishing, kDone };
  enum class Waiting { kNone, kOpen, kRecv };

  // The call has ended: its context goes now, not with the last reference to
  // the stream, as it holds the connection's channel.
  void ReleaseCall() {
    guard_.reset();
    reader_ = nullptr;
    call_.reset();
  }

  void FailOpen(std::unique_lock<std::mutex>& lock, Status status) {
    ReleaseCall();
    phase_ = Phase::kDone;
    waiting_ = Waiting::kNone;
    end_ = status;
    auto done = std::move(open_done_);
    lock.unlock();
    DeliverSoon(conn_, std::move(status), std::move(done));
  }

  void IssueFinish() {
    phase_ = Phase::kFinishing;
    inflight_ = shared_from_this();
    reader_->Finish(&finish_status_, HandOver(this));
  }

  // An idle stream that nobody reads any more is cancelled and finished, so
  // that it releases the call.
  void Advance() {
    if (phase_ != Phase::kIdle) return;
    const bool wanted = !end_ && (reader_alive_ || waiting_ != Waiting::kNone);
    if (wanted) return;
    call_->TryCancel();
    IssueFinish();
  }

  Conn conn_;
  Context ctx_;
  std::string method_;
  CallOptions options_;
  std::string payload_;
  std::unique_ptr<google::protobuf::Message> request_;  // only while payloads are traced
  Status encoded_;

  std::mutex mu_;
  Phase phase_ = Phase::kNew;
  Waiting waiting_ = Waiting::kNone;
  bool reader_alive_ = false;
  bool abandoned_ = false;
  std::optional<Status> end_;  // the end, once known to this side
  Status decode_error_;
  std::move_only_function<void(Status)> open_done_;
  std::move_only_function<void(StatusOr<bool>)> recv_done_;
  google::protobuf::Message* recv_message_ = nullptr;

  std::optional<grpc::ClientContext> call_{std::in_place};
  std::optional<CallGuard> guard_;
  grpc::ClientAsyncReader<grpc::ByteBuffer>* reader_ = nullptr;
  grpc::ByteBuffer read_buffer_;
  grpc::Status finish_status_;
  std::shared_ptr<AsyncStream> inflight_;
};

std::shared_ptr<AsyncStream> PrepareStream(const Conn& conn, const Context& ctx,
                                           std::string_view method,
                                           const google::protobuf::Message& request,
                                           const CallOptions& options) {
  return std::make_shared<AsyncStream>(conn, ctx, method, request, options);
}

void StartStream(std::shared_ptr<AsyncStream> stream, std::move_only_function<void(Status)> done) {
  stream->Open(std::move(done));
}

void StartRecv(std::shared_ptr<AsyncStream> stream, google::protobuf::Message* message,
               std::move_only_function<void(StatusOr<bool>)> done) {
  if (!stream) {
    return DeliverEnd(Conn(), std::move(done),
                      Status(StatusCode::FAILED_PRECONDITION, "the stream reader was moved from"));
  }
  stream->Recv(message, std::move(done));
}

void AbandonStream(AsyncStream& stream) { stream.Abandon(); }

namespace {

// A wait of a connection that is an asynchronous operation like a call: until
// the channel leaves a state, or until a time, or until the context ends;
// Close completes it with Unavailable.
class ChannelWait final : public Tag,
                          public AsyncPending,
                          public std::enable_shared_from_this<ChannelWait> {
 public:
  using Clock = Context::Clock;
  ChannelWait(const Conn& conn, const Context& ctx, std::optional<grpc_connectivity_state> from,
              std::optional<Clock::time_point> until, std::move_only_function<void(Status)> done)
      : conn_(conn), ctx_(ctx), from_(from), until_(until), done_(std::move(done)) {}

  void Start() {
    ConnState* state = ConnAccess::state(conn_);
    if (state == nullptr || !Register(state, shared_from_this())) {
      return DeliverSoon(conn_, ClosedStatus(), std::move(done_));
    }
    // The context's end is delivered from a completion thread, at once.
    ctx_callback_ = ContextAccess::state(ctx_).OnCancel(
        [weak = weak_from_this()] {
          Engine::Get().Post([weak] {
            if (auto self = weak.lock()) self->Finish(self->ctx_.Err());
          });
        });
    Arm();
  }

  void DeliverClosed() override { Deliver(ClosedStatus()); }

  void Proceed(bool) override {
    auto keep = std::move(armed_);
    if (finished_) return;
    if (Status err = ctx_.Err(); !err.ok()) return Finish(std::move(err));
    if (until_ && Clock::now() >= *until_) return Finish(Status());
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) return;  // closed: Close delivers
      if (channel->GetState(false) != *from_) return Finish(Status());
    }
    Arm();
  }

 private:
  std::shared_ptr<grpc::Channel> Channel() {
    ConnState* state = ConnAccess::state(conn_);
    std::lock_guard lock(state->mu);
    return state->channel;
  }

  // Waits in slices of at most a second, so that a closed channel is let go
  // of soon even while a wait on it is armed.
  void Arm() {
    auto slice = Clock::now() + std::chrono::seconds(1);
    if (auto deadline = ctx_.deadline(); deadline && *deadline < slice) slice = *deadline;
    if (until_ && *until_ < slice) slice = *until_;
    armed_ = shared_from_this();
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) {
        armed_.reset();
        return;
      }
      channel->NotifyOnStateChange(*from_, slice, Engine::Get().cq(), HandOver(this));
    } else {
      alarm_.Set(Engine::Get().cq(), slice, HandOver(this));
    }
  }

  void Finish(Status status) {
    ConnState* state = ConnAccess::state(conn_);
    if (!Take(state, this)) return;
    RunTaken(state, [&] { Deliver(std::move(status)); });
  }

  void Deliver(Status status) {
    finished_ = true;
    ContextAccess::state(ctx_).Remove(ctx_callback_);
    auto done = std::move(done_);
    done(std::move(status));
  }

  Conn conn_;
  Context ctx_;
  std::optional<grpc_connectivity_state> from_;
  std::optional<Clock::time_point> until_;
  std::move_only_function<void(Status)> done_;
  std::uint64_t ctx_callback_ = 0;
  grpc::Alarm alarm_;
  std::atomic<bool> finished_{false};
  std::shared_ptr<ChannelWait> armed_;  // while an event of ours is on the queue
};

}  // namespace

void StartChannelWait(const Conn& conn, const Context& ctx,
                      std::optional<grpc_connectivity_state> from,
                      std::optional<Context::Clock::time_point> until,
                      std::move_only_function<void(Status)> done) {
  std::make_shared<ChannelWait>(conn, ctx, from, until, std::move(done))->Start();
}

}  // namespace velkora::sdk::internal
