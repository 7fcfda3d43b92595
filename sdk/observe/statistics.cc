// The latency histogram, and a snapshot of the statistics as a readable table
// and as Prometheus text.
#include "sdk/observe/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "sdk/observe/sink.h"

namespace velkora::sdk {

// The bound is exclusive. Buckets 0 to 3 are one microsecond wide; from bucket 8 on, each doubling
// is split into four equal parts. Bucket 13 has e = 3 and sub = 1, so its bound is (4 + 1 + 1) <<
// 1 = 12 us, and it holds 10 and 11 us. A change here must be matched in LatencyBucket.
std::chrono::microseconds LatencyBucketUpper(int bucket) {
  if (bucket < 4) return std::chrono::microseconds(bucket + 1);
  if (bucket < 8) return std::chrono::microseconds(4);  // never used: 4 us is bucket 8
  const int e = bucket / 4;
  const int sub = bucket % 4;
  return std::chrono::microseconds(static_cast<std::int64_t>(4 + sub + 1) << (e - 2));
}

// Nearest-rank percentile over the histogram. The answer is the upper bound of the bucket that
// holds the ranked call, so it is at or above that call's duration except in the clamped last
// bucket. With 5 calls and q = 0.5 the rank is ceil(2.5) = 3, the third fastest. No recorded calls
// give 0.
std::chrono::microseconds MethodStatistics::Percentile(double q) const {
  std::uint64_t total = 0;
  for (std::uint64_t n : latency) total += n;
  if (total == 0) return std::chrono::microseconds(0);
  // The lower limit of 1 matters for q = 0: a rank of 0 would be met by the first bucket even when
  // it is empty.
  const auto rank = static_cast<std::uint64_t>(std::max(1.0, std::ceil(q * static_cast<double>(total))));
  std::uint64_t seen = 0;
  for (int i = 0; i < kLatencyBuckets; ++i) {
    seen += latency[i];
    if (seen >= rank) return LatencyBucketUpper(i);
  }
  // Reached only when the rank exceeds the total, as with q above 1.
  return LatencyBucketUpper(kLatencyBuckets - 1);
}

std::string Statistics::ToText() const {
  std::string out = "connection " + target + ": " + std::to_string(reconnections) +
                    " reconnection(s)\n";
  char line[512];
  for (const MethodStatistics& m : methods) {
    // The strings returned by Micros are temporaries that live until the end of this full
    // expression, so their c_str() pointers hold while snprintf reads them.
    std::snprintf(line, sizeof line,
                  "%s\n  calls %llu started, %llu finished, %llu failed; streams open %lld\n"
                  "  latency p50 %s ms, p90 %s ms, p99 %s ms\n"
                  "  bytes sent %llu, received %llu; messages received %llu\n",
                  m.method.c_str(), static_cast<unsigned long long>(m.calls_started),
                  static_cast<unsigned long long>(m.calls_finished),
                  static_cast<unsigned long long>(m.errors()),
                  static_cast<long long>(m.streams_open), internal::Micros(m.Percentile(0.5)).c_str(),
                  internal::Micros(m.Percentile(0.9)).c_str(), internal::Micros(m.Percentile(0.99)).c_str(),
                  static_cast<unsigned long long>(m.bytes_sent),
                  static_cast<unsigned long long>(m.bytes_received),
                  static_cast<unsigned long long>(m.messages_received));
    out += line;
    std::string codes;
    // The index is the numeric status code, 0 to 16, as in the outcomes array of MethodSlot.
    for (int c = 0; c < 17; ++c) {
      if (m.outcomes[c] == 0) continue;
      // The first nonzero code opens the line and later ones follow after a comma; a method with
      // no outcomes gets no line.
      codes += codes.empty() ? "  outcomes " : ", ";
      codes += StatusCodeName(static_cast<StatusCode>(c));
      codes += ' ';
      codes += std::to_string(m.outcomes[c]);
    }
    if (!codes.empty()) out += codes + "\n";
  }
  return out;
}

std::string Statistics::ToPrometheus() const {
  // Escapes the three characters that the Prometheus text format does not allow bare inside a
  // label value.
  auto label = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    return out;
  };
  std::string out;
  // Writes one metric family: the header pair once, then a sample per method. The value parameter
  // is generic because the counters are unsigned while streams_open is signed.
  auto counter = [&](const char* name, const char* help, const char* type, auto value) {
    out += std::string("# HELP vlk_client_") + name + " " + help + "\n";
    out += std::string("# TYPE vlk_client_") + name + " " + type + "\n";
    for (const MethodStatistics& m : methods) {
      out += std::string("vlk_client_") + name + "{method=\"" + label(m.method) + "\"} " +
             std::to_string(value(m)) + "\n";
    }
  };
  counter("calls_started_total", "Calls and streams started.", "counter",
          [](const MethodStatistics& m) { return m.calls_started; });
  // Written by hand because these samples need a second label, code, which the counter helper has
  // no place for.
  out += "# HELP vlk_client_calls_finished_total Calls and streams finished, by status code.\n";
  out += "# TYPE vlk_client_calls_finished_total counter\n";
  for (const MethodStatistics& m : methods) {
    for (int c = 0; c < 17; ++c) {
      if (m.outcomes[c] == 0) continue;
      out += "vlk_client_calls_finished_total{method=\"" + label(m.method) + "\",code=\"" +
             std::string(StatusCodeName(static_cast<StatusCode>(c))) + "\"} " +
             std::to_string(m.outcomes[c]) + "\n";
    }
  }
  counter("sent_bytes_total", "Bytes of messages sent.", "counter",
          [](const MethodStatistics& m) { return m.bytes_sent; });
  counter("received_bytes_total", "Bytes of messages received.", "counter",
          [](const MethodStatistics& m) { return m.bytes_received; });
  counter("received_messages_total", "Messages received.", "counter",
          [](const MethodStatistics& m) { return m.messages_received; });
  counter("streams_open", "Streams open now.", "gauge",
          [](const MethodStatistics& m) { return m.streams_open; });
  out += "# HELP vlk_client_call_duration_seconds Duration of finished calls and streams.\n";
  out += "# TYPE vlk_client_call_duration_seconds histogram\n";
  for (const MethodStatistics& m : methods) {
    const std::string name = "vlk_client_call_duration_seconds";
    const std::string method = "method=\"" + label(m.method) + "\"";
    // Highest bucket in use; it decides where the list of bounds stops.
    int last = 0;
    for (int i = 0; i < kLatencyBuckets; ++i) {
      if (m.latency[i] != 0) last = i;
    }
    // Cumulative counts at each doubling, up to the slowest call.
    std::uint64_t cumulative = 0, total = 0;
    // Summed from the buckets rather than taken from calls_finished, so that the +Inf bucket and
    // _count match the histogram they close.
    for (int i = 0; i < kLatencyBuckets; ++i) total += m.latency[i];
    for (int i = 0; i < kLatencyBuckets; ++i) {
      cumulative += m.latency[i];
      // Keeps the last quarter of each doubling: buckets 3, 11, 15 and so on, with bounds of 4, 8
      // and 16 us. Bucket 7 is passed over because 4 to 7 stay empty. With last = 13 the limit is
      // 17, so 15 is the final bound written. The count is added before this test, so skipped
      // buckets still reach the next bound.
      if (i % 4 != 3 || (i > 3 && i < 8) || i > last + 4) continue;
      char le[32];
      // Prometheus expects seconds, so 8 us is written as 8e-06.
      std::snprintf(le, sizeof le, "%g",
                    static_cast<double>(LatencyBucketUpper(i).count()) / 1e6);
      out += name + "_bucket{" + method + ",le=\"" + le + "\"} " + std::to_string(cumulative) +
             "\n";
    }
    out += name + "_bucket{" + method + ",le=\"+Inf\"} " + std::to_string(total) + "\n";
    char sum[32];
    std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(m.latency_sum.count()) / 1e6);
    out += name + "_sum{" + method + "} " + sum + "\n";
    out += name + "_count{" + method + "} " + std::to_string(total) + "\n";
  }
  out += "# HELP vlk_client_reconnections_total Times the connection became ready again.\n";
  out += "# TYPE vlk_client_reconnections_total counter\n";
  out += "vlk_client_reconnections_total{target=\"" + label(target) + "\"} " +
         std::to_string(reconnections) + "\n";
  return out;
}

namespace internal {

// The highest set bit picks the doubling and the two bits below it pick the quarter. For 10 us
// (binary 1010) e is 3 and the quarter is (10 >> 1) & 3 = 1, giving bucket 13. For 4 us the result
// is 8, so 4 to 7 are never returned.
int LatencyBucket(std::uint64_t micros) {
  // Below 4 there are not two bits under the highest one, and e - 2 would be a negative shift.
  if (micros < 4) return static_cast<int>(micros);
  const int e = std::bit_width(micros) - 1;
  const int index = 4 * e + static_cast<int>((micros >> (e - 2)) & 3);
  // Longer durations all share the last bucket, which keeps the index within the latency arrays.
  return std::min(index, kLatencyBuckets - 1);
}

}  // namespace internal
}  // namespace velkora::sdk
