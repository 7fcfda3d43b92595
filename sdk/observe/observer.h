// The per-connection half of the trace and the statistics: what VLK_TRACE
// asked for when the connection was built, and one slot of relaxed atomic
// counters per method path, made on the method's first call and kept for the
// connection's life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/conn.h"
#include "sdk/observe.h"
#include "sdk/observe/statistics.h"
#include "sdk/observe/trace_config.h"

namespace velkora::sdk::internal {

class Observer {
 public:
  explicit Observer(TraceConfig config) : config_(config) {}
  const TraceConfig& config() const { return config_; }

  // The slot of a method path; null when statistics are off. Paths beyond the
  // first kMaxMethods share one slot named "other".
  MethodSlot* Slot(std::string_view method);
  std::uint64_t NextCallId() { return next_call_.fetch_add(1, std::memory_order_relaxed); }

  // A change of the connection's state and why: traced under `connection`
  // (state "ready", "transient_failure", ...), and counted as a reconnection
  // when the connection becomes ready again after having been ready.
  void StateChanged(ConnectionState state, std::string_view reason);

  Statistics Snapshot(const std::string& target);

 private:
  static constexpr std::size_t kMaxMethods = 1024;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const TraceConfig config_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<MethodSlot>, Hash, std::equal_to<>> slots_;
  std::atomic<std::uint64_t> next_call_{1};
  std::atomic<std::uint64_t> reconnections_{0};
  std::atomic<bool> was_ready_{false};
};

}  // namespace velkora::sdk::internal
