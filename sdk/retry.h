// Opt-in retry of unary calls that end with Unavailable.
//
//   int attempts = 0;
//   auto info = gateway.Box.QueryInfo(ctx.WithTimeout(10s), {},
//                                     {sdk::RetryUnavailable({}, &attempts)});
//
// Only a call that carries this option is ever sent again, and only after it
// ended with Unavailable (a gateway restarting, or down): no other code is
// retried, nor a call on a closed record. Later attempts wait for the gateway
// as WaitForReady does, after a pause that starts at initial_backoff and grows
// by multiplier up to max_backoff (±20 % at random); all of it within the
// context's deadline, which still ends the call. A call that must not run
// twice (Users.CreateUser, Box.Shutdown) should not carry it: the gateway may
// have acted on an attempt whose answer was lost.
//
// For blocking unary calls (typed clients and sdk/generic.h); an asynchronous
// call or a stream opened with it fails with InvalidArgument (a follower,
// sdk/follow.h, is the stream's form).
#pragma once

#include "sdk/config.h"

#include <chrono>

#include "sdk/call_options.h"

namespace velkora::sdk {

/// How RetryUnavailable re-sends a call: at most max_attempts attempts, the
/// pause before each further one growing from initial_backoff by multiplier up
/// to max_backoff, each varied at random by up to 20 % either way.
struct RetryPolicy {
  int max_attempts = 5;  ///< the first one included
  std::chrono::milliseconds initial_backoff{100};  ///< the pause before the second attempt
  double multiplier = 2.0;                         ///< the growth of each further pause
  std::chrono::milliseconds max_backoff{5000};     ///< the longest pause
};

/// The retry option. *attempts, when given, receives the number of attempts
/// made once the call has ended; a failure after more than one attempt also
/// says so at the end of its message ("... (after 3 attempts)").
CallOption RetryUnavailable(RetryPolicy policy = {}, int* attempts = nullptr);

}  // namespace velkora::sdk
