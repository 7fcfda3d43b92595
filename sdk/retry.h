// Opt-in retry of calls that end with Unavailable.
//
//   int attempts = 0;
//   auto info = gateway.Box.QueryInfo(ctx.WithTimeout(10s), {},
//                                     {sdk::RetryUnavailable({}, &attempts)});
//
// Only a call that carries this option (opt::Retry, or a RetryPolicy as it
// stands) is ever sent again, and only after it ended with Unavailable (a
// gateway restarting, or down): no other code is retried, nor a call on a
// closed record. Later attempts wait for the gateway as WaitForReady does,
// after a pause that starts at initial_backoff and grows by multiplier up to
// max_backoff (±20 % at random); all of it within the context's deadline (and
// an opt::Timeout), which still ends the call.
//
// One policy serves every kind of call alike:
//   - blocking and asynchronous unary calls (typed clients and sdk/generic.h):
//     the whole call is sent again;
//   - stream openings of every kind, blocking and asynchronous: an opening
//     that fails with Unavailable (the gateway down, or gone while the
//     stream was being set up) is made again; once a stream has opened, its
//     end is the application's, or a follower's (sdk/follow.h), which
//     re-opens a server stream whenever it ends.
//
// A call that must not run twice (Users.CreateUser, Box.Shutdown) should not
// carry the option, or the policy should say so with idempotent: the gateway
// may have acted on an attempt whose answer was lost.
//
//   sdk::RetryPolicy reads{.idempotent = sdk::MethodsIn({
//       "/velkora.apis.common.BoxService/QueryInfo",
//       "/velkora.apis.common.MessageService/LatestMessage"})};
#pragma once

#include "sdk/config.h"

#include "sdk/call_options.h"

namespace velkora::sdk {

/// The retry option (opt::Retry{policy, attempts}). *attempts, when given,
/// receives the number of attempts made once the call has ended (a stream:
/// once it has opened or failed to); a failure after more than one attempt
/// also says so at the end of its message ("... (after 3 attempts)").
CallOption RetryUnavailable(RetryPolicy policy = {}, int* attempts = nullptr);

}  // namespace velkora::sdk
