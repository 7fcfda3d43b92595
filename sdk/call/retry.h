// The retry loop behind sdk/retry.h and the pauses that followers and
// retries share.
#pragma once

#include <chrono>
#include <string_view>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/retry.h"
#include "sdk/status.h"

namespace velkora::sdk::internal {

// The retry option among options, or null.
const RetryPolicy* FindRetryPolicy(const CallOptions& options);

// InvalidArgument when options carry the retry option, which serves blocking
// unary calls only; OK otherwise.
Status RefuseRetry(const CallOptions& options);

// A blocking unary call under the retry option of options (UnaryCall's
// contract otherwise).
Status RetryUnaryCall(const Conn& conn, const Context& ctx, const char* method,
                      const google::protobuf::Message& request,
                      google::protobuf::Message* response, const CallOptions& options);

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
