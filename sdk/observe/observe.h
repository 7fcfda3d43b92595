// The per-connection half of the trace and the statistics: what VLK_TRACE
// asked for when the connection was built, and one slot of relaxed atomic
// counters per method path, made on the method's first call and kept for the
// connection's life.
#pragma once

#include <atomic>
#include <chrono>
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

namespace google::protobuf {
class Message;
}

namespace velkora::sdk::internal {

struct ConnState;

struct TraceConfig {
  bool rpc = false;
  bool streams = false;
  bool connection = false;
  bool payload = false;
  std::size_t payload_limit = 1024;
  bool grpc = false;
  int grpc_severity = 1;  // gpr_log_severity: 0 debug, 1 info, 2 error
  // grpc-unmasked: gRPC's own tracers (GRPC_TRACE) come through too, with the
  // metadata and message bytes they dump; plain grpc switches them off.
  bool grpc_unmasked = false;
  bool statistics = true;

  bool any() const { return rpc || streams || connection || payload; }
};

// Reads VLK_TRACE (and VLK_STATS=off, which turns the statistics off for
// measuring their cost); reports each unknown word once per process.
TraceConfig ReadTraceConfig();

// Hands a record to the installed sink (or the default).
void Emit(LogRecord record);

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

int LatencyBucket(std::uint64_t micros);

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

enum class CallKind { kUnary, kServerStream, kClientStream, kBidiStream };

// What a call tells its guard about itself, for the trace and statistics.
struct CallInfo {
  std::string_view method;  // empty: not observed
  CallKind kind = CallKind::kUnary;
  bool async = false;
};

// The observation of one call, owned by its CallGuard.
class CallObservation {
 public:
  CallObservation(Observer* observer, const CallInfo& info);
  bool active() const { return observer_ != nullptr; }
  void Sent(const google::protobuf::Message* message, std::size_t bytes);
  void Received(const google::protobuf::Message* message, std::size_t bytes);
  void SetAttempts(int attempts) { attempts_ = attempts; }
  // Once: counts the outcome and writes the rpc record.
  void Finish(const Status& status);

 private:
  void Payload(const char* direction, const google::protobuf::Message& message);

  Observer* observer_ = nullptr;
  MethodSlot* slot_ = nullptr;
  // A copy, made only while tracing: the caller's path may go before the
  // observation ends (a reader's path is destroyed before its stream).
  std::string method_;
  CallKind kind_ = CallKind::kUnary;
  bool async_ = false;
  bool finished_ = false;
  int attempts_ = 1;
  std::uint64_t call_id_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t sent_ = 0, received_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Silences the platform's log lines (forward false) unless they are already
// forwarded; or routes them to the sink from the given gpr severity on. Unless
// unmasked, gRPC's tracers are switched off for the process first: their
// lines hold request metadata (an authorization header) and message bytes.
void PlatformLogs(bool forward, int severity, bool unmasked = false);
// The same as the trace asks for it.
void PlatformLogs(const TraceConfig& trace);

}  // namespace velkora::sdk::internal
