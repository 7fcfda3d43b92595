// One method path's counters on a connection: relaxed atomics that calls add
// to while they run, read into the public MethodStatistics by a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sdk/observe.h"

namespace velkora::sdk::internal {

struct MethodSlot {
  explicit MethodSlot(std::string path) : method(std::move(path)) {}
  const std::string method;
  std::atomic<std::uint64_t> started{0}, finished{0};
  std::atomic<std::uint64_t> outcomes[17] = {};
  std::atomic<std::uint64_t> bytes_sent{0}, bytes_received{0}, messages_received{0};
  std::atomic<std::int64_t> streams_open{0};
  std::atomic<std::uint64_t> latency[kLatencyBuckets] = {};
  std::atomic<std::uint64_t> latency_sum_us{0};
};

// The latency histogram's bucket of a duration (LatencyBucketUpper's inverse).
int LatencyBucket(std::uint64_t micros);

}  // namespace velkora::sdk::internal
