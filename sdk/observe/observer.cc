// A connection's observer: its method slots, the snapshot of their counters,
// and its state changes traced and counted as reconnections.
#include "sdk/observe/observer.h"

#include <algorithm>
#include <mutex>

#include "sdk/observe/sink.h"

namespace velkora::sdk::internal {

// Hands out counter slots by method path, copies them into a sorted snapshot, and counts and
// traces connection state changes. The mutex guards only the slot map; the counters are atomics,
// so Snapshot needs just the shared lock, and only adding a slot takes it exclusively.
// StateChanged leaves the map alone and shares just the reconnection count with Snapshot.
MethodSlot* Observer::Slot(std::string_view method) {
  if (!config_.statistics) return nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = slots_.find(method); it != slots_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have added the path between the release of the
  // shared lock and this one.
  if (auto it = slots_.find(method); it != slots_.end()) return it->second.get();
  std::string key(method);
  // With 1024 slots present, the next new path creates "other" as entry 1025, and later new paths
  // find it there.
  if (slots_.size() >= kMaxMethods) {
    key = "other";
    if (auto it = slots_.find(key); it != slots_.end()) return it->second.get();
  }
  auto slot = std::make_unique<MethodSlot>(key);
  MethodSlot* raw = slot.get();
  slots_.emplace(std::move(key), std::move(slot));
  return raw;
}

void Observer::StateChanged(ConnectionState state, std::string_view reason) {
  // The exchange runs only for kReady, so ready, transient failure, ready counts one reconnection:
  // the first exchange returns false, the second true.
  if (state == ConnectionState::kReady && was_ready_.exchange(true, std::memory_order_relaxed)) {
    reconnections_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!config_.connection) return;
  // The state's name as a word of the trace: "transient failure" is
  // "transient_failure".
  std::string word(ConnectionStateName(state));
  std::replace(word.begin(), word.end(), ' ', '_');
  LogRecord record{state == ConnectionState::kTransientFailure ? LogLevel::kWarning : LogLevel::kInfo,
                   "connection",
                   {{"state", std::move(word)}}};
  if (!reason.empty()) record.fields.push_back({"reason", std::string(reason)});
  record.fields.push_back({"reconnections",
                           std::to_string(reconnections_.load(std::memory_order_relaxed))});
  Emit(std::move(record));
}

Statistics Observer::Snapshot(const std::string& target) {
  Statistics out;
  out.target = target;
  out.reconnections = reconnections_.load(std::memory_order_relaxed);
  constexpr auto r = std::memory_order_relaxed;
  // Holds off new slots, not counter updates, so one method's values may come from slightly
  // different moments.
  std::shared_lock lock(mu_);
  out.methods.reserve(slots_.size());
  for (const auto& [path, slot] : slots_) {
    MethodStatistics m;
    m.method = slot->method;
    // Finished before started: a snapshot never shows more finished than started.
    m.calls_finished = slot->finished.load(r);
    m.calls_started = slot->started.load(r);
    for (int c = 0; c < 17; ++c) m.outcomes[c] = slot->outcomes[c].load(r);
    m.bytes_sent = slot->bytes_sent.load(r);
    m.bytes_received = slot->bytes_received.load(r);
    m.messages_received = slot->messages_received.load(r);
    m.streams_open = slot->streams_open.load(r);
    for (int i = 0; i < kLatencyBuckets; ++i) m.latency[i] = slot->latency[i].load(r);
    m.latency_sum = std::chrono::microseconds(slot->latency_sum_us.load(r));
    out.methods.push_back(std::move(m));
  }
  lock.unlock();
  // The map has no useful order; sorting needs no lock, as it touches only the copies.
  std::sort(out.methods.begin(), out.methods.end(),
            [](const auto& a, const auto& b) { return a.method < b.method; });
  return out;
}

}  // namespace velkora::sdk::internal
