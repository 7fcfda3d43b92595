#include "sdk/retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include <grpcpp/client_context.h>

#include "sdk/call/call.h"
#include "sdk/base/clock.h"
#include "sdk/call/retry.h"
#include "sdk/base/context_state.h"

namespace velkora::sdk {
namespace internal {
namespace {

// The option's mark among the call options: it does nothing to the call
// itself, the unary call path finds it by its type.
struct RetryMark {
  RetryPolicy policy;
  int* attempts = nullptr;
  void operator()(grpc::ClientContext&) const {}
};

const RetryMark* FindMark(const CallOptions& options) {
  for (const CallOption& option : options) {
    if (auto* mark = option.before.target<RetryMark>()) return mark;
  }
  return nullptr;
}

}  // namespace

const RetryPolicy* FindRetryPolicy(const CallOptions& options) {
  const RetryMark* mark = FindMark(options);
  return mark ? &mark->policy : nullptr;
}

Status RefuseRetry(const CallOptions& options) {
  if (!FindMark(options)) return Status();
  return Status(StatusCode::INVALID_ARGUMENT,
                "RetryUnavailable serves blocking unary calls only; follow a stream with a "
                "follower (sdk/follow.h)");
}

void NoteAttempt(std::string_view, int, const Status&) {}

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

Status RetryUnaryCall(const Conn& conn, const Context& ctx, const char* method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* response, const CallOptions& options) {
  const RetryMark mark = *FindMark(options);
  CallOptions first;
  for (const CallOption& option : options) {
    if (!option.before.target<RetryMark>()) first.push_back(option);
  }
  CallOptions later = first;
  later.push_back(WaitForReady());
  const int max_attempts = std::max(1, mark.policy.max_attempts);
  auto pause = mark.policy.initial_backoff;
  int attempt = 0;
  Status status;
  for (;;) {
    ++attempt;
    status = UnaryCall(conn, ctx, method, request, response, attempt == 1 ? first : later);
    NoteAttempt(method, attempt, status);
    if (status.code() != StatusCode::UNAVAILABLE || attempt >= max_attempts || conn.closed() ||
        ctx.Done()) {
      break;
    }
    if (!Pause(conn, ctx, pause)) {
      if (Status err = ctx.Err(); !err.ok()) status = std::move(err);
      break;
    }
    pause = NextPause(pause, mark.policy.multiplier, mark.policy.max_backoff);
  }
  if (mark.attempts) *mark.attempts = attempt;
  if (!status.ok() && attempt > 1) {
    status = Status(status.code(),
                    status.message() + " (after " + std::to_string(attempt) + " attempts)");
  }
  return status;
}

}  // namespace internal

CallOption RetryUnavailable(RetryPolicy policy, int* attempts) {
  return CallOption{internal::RetryMark{policy, attempts}, nullptr};
}

}  // namespace velkora::sdk
