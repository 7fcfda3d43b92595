// The platform's own log lines (gRPC's and protobuf's): silenced, or routed to
// the library's sink as the trace asks.
#pragma once

#include "sdk/observe/trace_config.h"

namespace velkora::sdk::internal {

// Silences the platform's log lines (forward false) unless they are already
// forwarded; or routes them to the sink from the given gpr severity on. Unless
// unmasked, gRPC's tracers are switched off for the process first: their
// lines hold request metadata (an authorization header) and message bytes.
void PlatformLogs(bool forward, int severity, bool unmasked = false);
// The same as the trace asks for it.
void PlatformLogs(const TraceConfig& trace);

}  // namespace velkora::sdk::internal
