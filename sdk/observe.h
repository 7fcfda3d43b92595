// Seeing what the library does: the call trace, the log sink that receives
// it, and per-method statistics of a connection.
//
// The trace is switched on from the environment, read each time a gateway
// record (a connection) is built:
//   VLK_TRACE=rpc,rpc-streams,connection,payload=512,grpc=debug
// rpc          one record per finished call or stream
// rpc-streams  also each stream message's arrival
// connection   each change of the connection's state
// payload[=N]  requests and answers as JSON, cut at N bytes (default 1024),
//              values of secret-named fields replaced by REDACTED
// grpc[=LEVEL] the platform's own log lines (debug, info or error; default
//              info) instead of silence, with gRPC's tracers (GRPC_TRACE)
//              off: their lines hold metadata and message bytes unmasked
// grpc-unmasked[=LEVEL]  the same with GRPC_TRACE's tracers on: credentials
//              and request bodies as sent; never for output to be shared
// An unknown word is reported once, as a warning record; the others work.
// Nothing goes to standard output. Statistics are kept unless VLK_STATS=off
// was set when the record was built (for measuring what they cost).
#pragma once

#include "sdk/config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/conn.h"
#include "sdk/status.h"

namespace velkora::sdk {

/// The level of a LogRecord.
enum class LogLevel { kDebug, kInfo, kWarning, kError };

/// "debug", "info", "warning", "error".
std::string_view LogLevelName(LogLevel level);

/// One key=value field of a LogRecord.
struct LogField {
  std::string key;    ///< a plain word: "method", "code", "duration_ms"
  std::string value;  ///< as text, unquoted
};

/// One event of the library. Events: "rpc" (a call or stream ended),
/// "rpc.message" (a stream message arrived), "rpc.payload" (a message sent or
/// received, as JSON), "connection" (a state change), "grpc" (the platform's
/// log), "trace" (about the trace itself), "completion" (a setting of the
/// completion threads that was not taken).
struct LogRecord {
  LogLevel level = LogLevel::kInfo;  ///< how much it matters
  std::string event;                 ///< "rpc", "rpc.message", "connection", ...
  std::vector<LogField> fields;  ///< in a fixed order per event
};

/// The record as one line: "vlk level=info event=rpc method=/a.B/C code=OK".
/// Values that are not plain words are quoted with '"', '\\', control and
/// non-UTF-8 bytes escaped, so no value can break the line or forge a key.
std::string FormatLogRecord(const LogRecord& record);

/// Receives every record of the library. It is called from any library
/// thread (the caller's, the completion threads, the platform's), possibly
/// from several at once, and must not call back into the library's calls.
using LogSink = std::function<void(const LogRecord&)>;

/// Installs sink for the whole process; an empty sink restores the default,
/// which writes FormatLogRecord's line to standard error (the journal, for a
/// service). Records already being delivered may still reach the old sink.
void SetLogSink(LogSink sink);

/// Upper bounds (exclusive) of the latency histogram's log-scale buckets: four
/// per doubling from 4 microseconds to about 25 days (buckets 0 to 3 hold
/// 0 to 3 us, 4 to 7 stay empty); the last also holds everything longer.
inline constexpr int kLatencyBuckets = 164;
/// The upper bound (exclusive) of latency bucket `bucket`.
std::chrono::microseconds LatencyBucketUpper(int bucket);

/// Counts of one method path since the connection was built.
struct MethodStatistics {
  std::string method;  ///< "/velkora.apis.common.BoxService/Shutdown"
  std::uint64_t calls_started = 0;   ///< calls and streams started
  std::uint64_t calls_finished = 0;  ///< calls and streams ended, with any status
  std::uint64_t outcomes[17] = {};  ///< finished calls by StatusCode
  std::uint64_t bytes_sent = 0;       ///< encoded messages, without framing
  std::uint64_t bytes_received = 0;  ///< encoded messages, without framing
  std::uint64_t messages_received = 0;  ///< stream messages and unary answers
  std::int64_t streams_open = 0;  ///< streams started and not yet ended
  std::uint64_t latency[kLatencyBuckets] = {};  ///< finished calls by duration
  std::chrono::microseconds latency_sum{0};  ///< total duration of the finished calls

  /// Finished calls whose status was not OK.
  std::uint64_t errors() const { return calls_finished - outcomes[0]; }
  /// The upper bound of the bucket holding the q-quantile (0 < q <= 1) of the
  /// finished calls' durations, or zero when none finished.
  std::chrono::microseconds Percentile(double q) const;
};

/// A snapshot of a connection's statistics: a plain value.
struct Statistics {
  std::string target;  ///< the connection's target, as dialled
  /// Times the connection became ready again after having been ready; counted
  /// while connection states are watched (VLK_TRACE=connection).
  std::uint64_t reconnections = 0;
  std::vector<MethodStatistics> methods;  ///< sorted by method path

  /// A readable table: per method, calls, errors by code, p50/p90/p99, bytes.
  std::string ToText() const;
  /// The Prometheus text exposition format (version 0.0.4), metrics prefixed
  /// "vlk_client_", labelled by method (and code, le).
  std::string ToPrometheus() const;
};

/// A snapshot of conn's statistics; safe from any thread at any time, also
/// while calls run (each counter is read once, so totals taken mid-call may
/// differ by the calls in flight). Empty for a handle without a connection.
Statistics GetStatistics(const Conn& conn);

}  // namespace velkora::sdk
