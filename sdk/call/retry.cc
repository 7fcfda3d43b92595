/*
 * Repeats a call while it fails with UNAVAILABLE, pausing between tries. A Retrier holds the
 * policy and the count: After takes an attempt's status and answers with a pause or nothing, and
 * End shapes the final status. RetryUnaryCall drives it in a loop that blocks in Pause;
 * RunAttempts drives it through callbacks that share one AsyncRetry. Both bound the context once,
 * so the timeouts cover attempts and pauses together.
 */
#include "sdk/retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include <grpcpp/client_context.h>

#include "sdk/base/call_options.h"
#include "sdk/call/call.h"
#include "sdk/base/clock.h"
#include "sdk/call/retry.h"
#include "sdk/base/context_state.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/state_wait.h"

namespace velkora::sdk {
namespace internal {

const opt::Retry* FindRetry(const CallOptions& options) {
  for (const CallOption& option : options) {
    if (auto* retry = option.get<opt::Retry>()) return retry;
  }
  return nullptr;
}

CallOptions WithoutRetry(const CallOptions& options) { return Without<opt::Retry>(options); }

// The Retry option is stripped because UnaryCall would otherwise find it and start another retry
// loop inside this one, the timeouts because the bounded context already carries them. A policy
// without an idempotent predicate allows every method.
Retrier::Retrier(const opt::Retry& retry, std::string_view method, const CallOptions& options)
    : method_(method),
      policy_(retry.policy),
      attempts_(retry.attempts),
      allowed_(!policy_.idempotent || policy_.idempotent(method_)),
      first_(WithoutTimeouts(WithoutRetry(options))),
      pause_(policy_.initial_backoff) {
  later_ = first_;
  later_.push_back(opt::WaitForReady{});
}

// The attempt is counted before the limit is tested: with max_attempts 3, a pause can follow
// attempts 1 and 2 but not 3. A limit of 0 or less is raised to 1. Success also yields no pause,
// since OK is not UNAVAILABLE.
std::optional<std::chrono::milliseconds> Retrier::After(const Conn& conn, const Context& ctx,
                                                        const Status& status) {
  ++made_;
  NoteAttempt(method_, made_, status);
  if (!allowed_ || status.code() != StatusCode::UNAVAILABLE ||
      made_ >= std::max(1, policy_.max_attempts) || conn.closed() || ctx.Done()) {
    return std::nullopt;
  }
  const auto pause = pause_;
  pause_ = NextPause(pause_, policy_.multiplier, policy_.max_backoff);
  return pause;
}

Status Retrier::End(const Conn& conn, const Context& ctx, Status status, bool cut_short) const {
  // When the wait between attempts was broken off, the reason replaces the last attempt's status,
  // an ended context going before a closed connection. If neither holds, that status stays.
  if (cut_short) {
    if (Status err = ctx.Err(); !err.ok()) {
      status = std::move(err);
    } else if (conn.closed()) {
      status = ClosedStatus();
    }
  }
  if (attempts_ != nullptr) *attempts_ = made_;
  if (!status.ok() && made_ > 1) {
    status = Status(status.code(),
                    status.message() + " (after " + std::to_string(made_) + " attempts)");
  }
  return status;
}

void NoteAttempt(std::string_view, int, const Status&) {}

// The cap comes before the jitter: 400 ms doubled under a cap of 500 gives 500, then a result
// between 400 and 600. After keeps the jittered value as the base of the next step.
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, double multiplier,
                                    std::chrono::milliseconds max) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  double next = std::min(static_cast<double>(pause.count()) * multiplier,
                         static_cast<double>(max.count()));
  return std::chrono::milliseconds(static_cast<long>(next * jitter(random)));
}

bool Pause(const Conn& conn, const Context& ctx, std::chrono::milliseconds pause) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the callback, so the mutex and condition outlive this function if a cancel is
  // still using them.
  auto waker = std::make_shared<Waker>();
  ContextState& state = ContextAccess::state(ctx);
  std::uint64_t id = state.OnCancel([waker] {
    std::lock_guard lock(waker->mu);
    waker->woken = true;
    waker->cv.notify_all();
  });
  const auto end = SteadyClock::now() + pause;
  bool whole = true;
  {
    std::unique_lock lock(waker->mu);
    for (;;) {
      // Tested under the lock before each wait, so a cancel that came earlier is not missed. It
      // also goes before the time check, so a cancel seen at the very end still counts as cut
      // short.
      if (waker->woken || ctx.Done() || conn.closed()) {
        whole = false;
        break;
      }
      if (SteadyClock::now() >= end) break;
      // Close does not wake us: look again every 50 ms.
      auto until = std::min(end, SliceEnd(ctx, std::chrono::milliseconds(50)));
      waker->cv.wait_until(lock, until);
    }
  }
  state.Remove(id);
  return whole;
}

AsyncRetry::AsyncRetry(const Conn& conn, const Context& ctx, std::string_view method,
                       const google::protobuf::Message* request, const CallOptions& options,
                       const opt::Retry& retry)
    : conn(conn), ctx(Bounded(ctx, options)), method(method), retrier(retry, method, options) {
  // The caller's message may be gone by the time a later attempt starts, so a copy is kept.
  if (request != nullptr) {
    this->request.reset(request->New());
    this->request->CopyFrom(*request);
  }
}

namespace {

using AttemptFn = std::function<void(bool, Callback<void(Status)>)>;

void MakeAttempt(std::shared_ptr<AsyncRetry> retry, std::shared_ptr<const AttemptFn> attempt,
                 bool first, Callback<void(Status)> done) {
  // Taken before the lambda moves attempt away: the shared pointer moves, the function it points
  // to stays put.
  const AttemptFn& start = *attempt;
  start(first, [retry = std::move(retry), attempt = std::move(attempt),
                done = std::move(done)](Status status) mutable {
    const auto pause = retry->retrier.After(retry->conn, retry->ctx, status);
    if (!pause) return done(retry->retrier.End(retry->conn, retry->ctx, std::move(status)));
    AsyncRetry& r = *retry;
    StartChannelWait(
        r.conn, r.ctx, std::nullopt, SteadyClock::now() + *pause,
        [retry = std::move(retry), attempt = std::move(attempt), done = std::move(done),
         status = std::move(status)](Status waited) mutable {
          if (!waited.ok()) {
            return done(retry->retrier.End(retry->conn, retry->ctx, std::move(status), true));
          }
          MakeAttempt(std::move(retry), std::move(attempt), false, std::move(done));
        });
  });
}

}  // namespace

void RunAttempts(std::shared_ptr<AsyncRetry> retry, AttemptFn attempt,
                 Callback<void(Status)> done) {
  MakeAttempt(std::move(retry), std::make_shared<const AttemptFn>(std::move(attempt)), true,
              std::move(done));
}

Status RetryUnaryCall(const Conn& conn, const Context& ctx, const char* method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* response, const CallOptions& options,
                      const opt::Retry& retry) {
  const Context bounded = Bounded(ctx, options);
  Retrier retrier(retry, method, options);
  for (;;) {
    Status status = UnaryCall(conn, bounded, method, request, response, retrier.options());
    const auto pause = retrier.After(conn, bounded, status);
    if (!pause) return retrier.End(conn, bounded, std::move(status));
    if (!Pause(conn, bounded, *pause)) return retrier.End(conn, bounded, std::move(status), true);
  }
}

}  // namespace internal

// If attempts is not null, End writes the count there when the call is over, so the int must live
// until then.
CallOption RetryUnavailable(RetryPolicy policy, int* attempts) {
  return opt::Retry{std::move(policy), attempts};
}

}  // namespace velkora::sdk
