// The retry behind sdk/retry.h, shared by every kind of call, and the pauses
// that followers and retries share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/callback.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk::internal {

// The retry option among options (the first), or null.
const opt::Retry* FindRetry(const CallOptions& options);

// The options without their retry options.
CallOptions WithoutRetry(const CallOptions& options);

// The attempts of one retried call of any kind. The call makes an attempt
// with options(); After says whether another follows, and after what pause;
// End gives the call's outcome. The options of the attempts carry neither the
// retry nor the timeouts: the caller bounds the whole call's context with
// Bounded (sdk/base/call_options.h) once.
class Retrier {
 public:
  Retrier(const opt::Retry& retry, std::string_view method, const CallOptions& options);

  // The options of the next attempt: the first as given, later ones waiting
  // for the gateway.
  const CallOptions& options() const { return made_ == 0 ? first_ : later_; }
  // The attempt that has just ended with status: the pause before the next,
  // or none when the call ends with status.
  std::optional<std::chrono::milliseconds> After(const Conn& conn, const Context& ctx,
                                                 const Status& status);
  // The call's outcome, its last attempt having ended with status (or the
  // pause before the next having been cut short): the count told, and a
  // failure after several attempts saying so.
  Status End(const Conn& conn, const Context& ctx, Status status, bool cut_short = false) const;

 private:
  std::string method_;
  RetryPolicy policy_;
  int* attempts_;
  bool allowed_;  // the method may be sent twice
  CallOptions first_, later_;
  int made_ = 0;
  std::chrono::milliseconds pause_;
};

// A blocking unary call under the retry option retry (UnaryCall's contract
// otherwise).
Status RetryUnaryCall(const Conn& conn, const Context& ctx, const char* method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* response, const CallOptions& options,
                      const opt::Retry& retry);

// A non-blocking call or stream opening under the retry option: the request
// kept for the later attempts (none for a writable stream), and the whole
// under one bounded context (Bounded).
struct AsyncRetry {
  AsyncRetry(const Conn& conn, const Context& ctx, std::string_view method,
             const google::protobuf::Message* request, const CallOptions& options,
             const opt::Retry& retry);
  Conn conn;
  Context ctx;
  std::string method;
  std::unique_ptr<google::protobuf::Message> request;
  Retrier retrier;  // used by one attempt's completion at a time
};

// Makes the attempts of retry: attempt(first, ended) starts one (first for
// the first), and ended gets how it went; one that the retrier sends again
// waits its pause, and for the channel, before the next. done gets the
// outcome, once.
void RunAttempts(std::shared_ptr<AsyncRetry> retry,
                 std::function<void(bool first, Callback<void(Status)> ended)> attempt,
                 Callback<void(Status)> done);

// Every attempt of a retried call passes here once it has ended: the one
// place that knows how many attempts a call took.
void NoteAttempt(std::string_view method, int attempt, const Status& status);

// Sleeps for pause, or until ctx ends or conn is closed; false when it was
// cut short.
bool Pause(const Conn& conn, const Context& ctx, std::chrono::milliseconds pause);

// pause × multiplier, at most max, with ±20 % jitter.
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, double multiplier,
                                    std::chrono::milliseconds max);

}  // namespace velkora::sdk::internal
