// Process-wide adjustments to the platform the library runs on.
#pragma once

namespace velkora::sdk::internal {

// Routes the platform's own log lines away from the user's terminal.
void QuietPlatformLogs();

// Brings glibc's allocator, once per process, to the thresholds it adopts by
// itself after a large block is freed, so that gRPC's read buffers are reused
// instead of returned to the kernel and faulted in again per message.
void PrimeHeapForReads();

}  // namespace velkora::sdk::internal
