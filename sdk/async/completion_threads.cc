// How many completion threads the process runs, as a program asks.
#include "sdk/async.h"
#include "sdk/transport/completion.h"

namespace velkora::sdk {

Status SetCompletionThreads(int threads) { return internal::AskCompletionThreads(threads); }

}  // namespace velkora::sdk
