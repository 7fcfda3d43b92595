/*
 * Gathers what the client's calls and connection do and gives it out as log records and as
 * statistics. ReadTraceConfig turns environment variables into switches; an Observer holds such
 * switches and one slot of atomic counters per method. A CallObservation finds its slot when the
 * call starts, adds to it as messages pass, and closes the count once in Finish. Snapshot copies
 * the slots into a Statistics, which prints itself as text or for Prometheus. Records go through
 * Emit to the one process-wide sink, or to standard error when none is set.
 */
#include "sdk/observe.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>

#include "sdk/base/clock.h"
#include "sdk/observe/observe.h"
#include "sdk/base/text.h"
#include "sdk/json.h"

namespace velkora::sdk {
namespace {

// Guards the pointer in SinkSlot, not the sink's own run: Emit calls the sink after letting go.
std::mutex g_sink_mu;
std::shared_ptr<const LogSink>& SinkSlot() {
  // Allocated once and never freed, so threads or static destructors that still log at exit find a
  // live pointer.
  static auto* sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

// Decides what may stand without quotes. An empty value is not plain, so it shows as "" and not as
// nothing after the equals sign; a space, quote or equals sign also forces quotes.
bool PlainValue(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
                       c == '+' || c == ',';
    if (!plain) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  internal::AppendEscaped(out, v, /*quotes=*/true);
  out += '"';
}

void DefaultSink(const LogRecord& record) {
  std::string line = FormatLogRecord(record);
  line += '\n';
  // One write per line, so lines of several threads do not interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A failed write drops the rest of the line; there is nowhere left to report it. A partial
    // write goes on from where it stopped.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Milliseconds with three decimals, so no microsecond is lost: 1500 gives "1.500".
std::string Micros(std::chrono::microseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::string_view KindName(internal::CallKind kind) {
  switch (kind) {
    case internal::CallKind::kUnary: return "unary";
    case internal::CallKind::kServerStream: return "server_stream";
    case internal::CallKind::kClientStream: return "client_stream";
    case internal::CallKind::kBidiStream: return "bidi_stream";
  }
  return "unknown";
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  return "info";
}

// Builds one line of key=value pairs, such as "vlk level=info event=connection state=ready",
// without the line end, which DefaultSink adds.
std::string FormatLogRecord(const LogRecord& record) {
  std::string out = "vlk level=";
  out += LogLevelName(record.level);
  out += " event=";
  if (PlainValue(record.event)) {
    out += record.event;
  } else {
    AppendQuoted(out, record.event);
  }
  for (const LogField& f : record.fields) {
    out += ' ';
    // Keys are the library's own words; anything else is made harmless.
    if (PlainValue(f.key) && f.key.find_first_of("=\"") == std::string::npos) {
      out += f.key;
    } else {
      // The value is still written after this, under the replaced key.
      out += "invalid_key";
    }
    out += '=';
    if (PlainValue(f.value)) {
      out += f.value;
    } else {
      AppendQuoted(out, f.value);
    }
  }
  return out;
}

void SetLogSink(LogSink sink) {
  // An empty function becomes a null pointer, which brings back the default sink. The shared
  // pointer is made before the lock is taken, to keep the allocation out of it.
  auto installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mu);
  SinkSlot() = std::move(installed);
}

// The exclusive upper end of a bucket, the inverse of LatencyBucket. Buckets 0 to 3 hold one
// microsecond value each; from 8 on, every power of two is split into four equal parts.
std::chrono::microseconds LatencyBucketUpper(int bucket) {
  if (bucket < 4) return std::chrono::microseconds(bucket + 1);
  if (bucket < 8) return std::chrono::microseconds(4);  // never used: 4 us is bucket 8
  const int e = bucket / 4;
  const int sub = bucket % 4;
  // Bucket 39 has e = 9 and sub = 3, so its end is 8 << 7 = 1024; it holds 896 to 1023
  // microseconds.
  return std::chrono::microseconds(static_cast<std::int64_t>(4 + sub + 1) << (e - 2));
}

// Answers with the upper end of the bucket that holds the wanted call, so the result is an
// estimate that errs upward, by at most a quarter of the bucket's lower end from bucket 8 on.
// Without any finished call it is 0.
std::chrono::microseconds MethodStatistics::Percentile(double q) const {
  std::uint64_t total = 0;
  for (std::uint64_t n : latency) total += n;
  if (total == 0) return std::chrono::microseconds(0);
  // The rank counts from 1. Of 5 calls, q = 0.5 gives ceil(2.5) = 3, the third fastest; the
  // minimum of 1 makes q = 0 mean the fastest call, not an empty bucket before it.
  const auto rank = static_cast<std::uint64_t>(std::max(1.0, std::ceil(q * static_cast<double>(total))));
  std::uint64_t seen = 0;
  for (int i = 0; i < kLatencyBuckets; ++i) {
    seen += latency[i];
    if (seen >= rank) return LatencyBucketUpper(i);
  }
  // Reached only when the rank is above the total, as with a q greater than 1.
  return LatencyBucketUpper(kLatencyBuckets - 1);
}

std::string Statistics::ToText() const {
  std::string out = "connection " + target + ": " + std::to_string(reconnections) +
                    " reconnection(s)\n";
  char line[512];
  for (const MethodStatistics& m : methods) {
    // The strings that Micros returns are temporaries; they live until this whole statement ends,
    // so their c_str() pointers are valid for snprintf.
    std::snprintf(line, sizeof line,
                  "%s\n  calls %llu started, %llu finished, %llu failed; streams open %lld\n"
                  "  latency p50 %s ms, p90 %s ms, p99 %s ms\n"
                  "  bytes sent %llu, received %llu; messages received %llu\n",
                  m.method.c_str(), static_cast<unsigned long long>(m.calls_started),
                  static_cast<unsigned long long>(m.calls_finished),
                  static_cast<unsigned long long>(m.errors()),
                  static_cast<long long>(m.streams_open), Micros(m.Percentile(0.5)).c_str(),
                  Micros(m.Percentile(0.9)).c_str(), Micros(m.Percentile(0.99)).c_str(),
                  static_cast<unsigned long long>(m.bytes_sent),
                  static_cast<unsigned long long>(m.bytes_received),
                  static_cast<unsigned long long>(m.messages_received));
    out += line;
    std::string codes;
    for (int c = 0; c < 17; ++c) {
      if (m.outcomes[c] == 0) continue;
      // The first code that occurs opens the line and later ones follow a comma. If all counts are
      // 0, codes stays empty and no line is written.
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
  // Escapes the three characters that would end or break a quoted label value in the Prometheus
  // text format. The backslash has to be escaped too, or the reader would take it as the start of
  // an escape.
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
  // Writes one metric family: its HELP and TYPE once, then a sample for each method. The format
  // wants the samples of a family together, hence a loop over the methods for each metric rather
  // than one loop around all. Despite its name it also writes the streams_open gauge.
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
  out += "# HELP vlk_client_calls_finished_total Calls and streams finished, by status code.\n";
  out += "# TYPE vlk_client_calls_finished_total counter\n";
  for (const MethodStatistics& m : methods) {
    for (int c = 0; c < 17; ++c) {
      // Codes that never occurred get no sample, so a series first appears with its first such
      // outcome.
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
    // The highest bucket in use, which sets where the list of boundaries stops; it stays 0 without
    // any calls.
    int last = 0;
    for (int i = 0; i < kLatencyBuckets; ++i) {
      if (m.latency[i] != 0) last = i;
    }
    // Cumulative counts at each doubling, up to the slowest call.
    std::uint64_t cumulative = 0, total = 0;
    // The total is added up from the buckets, not taken from calls_finished, so "+Inf" and _count
    // agree with the boundaries above them even if calls finish during the snapshot.
    for (int i = 0; i < kLatencyBuckets; ++i) total += m.latency[i];
    for (int i = 0; i < kLatencyBuckets; ++i) {
      cumulative += m.latency[i];
      // Keeps every fourth bucket, whose ends are powers of two: indices 3, 11 and 15 end at 4, 8
      // and 16 microseconds. Indices 4 to 7 are passed over because LatencyBucket never returns
      // them. The count was added before this test, so skipped buckets are still part of the next
      // boundary.
      if (i % 4 != 3 || (i > 3 && i < 8) || i > last + 4) continue;
      char le[32];
      // Prometheus expects seconds: 1024 microseconds are written as 0.001024.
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

// Starts from the defaults of TraceConfig and changes only what the variables name. VLK_STATS can
// only turn statistics off; VLK_TRACE is a list of words separated by commas, taken from left to
// right.
TraceConfig ReadTraceConfig() {
  TraceConfig config;
  if (const char* stats = std::getenv("VLK_STATS")) {
    const std::string_view v(stats);
    if (v == "off" || v == "0" || v == "false") config.statistics = false;
  }
  const char* env = std::getenv("VLK_TRACE");
  if (env == nullptr) return config;
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    // After the last word rest becomes empty, which ends the loop. An empty word, as between two
    // commas, is passed over without a warning.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (word.empty()) continue;
    const std::size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    // A missing argument and an empty one are the same from here on: "payload=" means "payload".
    const std::string_view arg = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    bool known = true;
    if (name == "rpc" && arg.empty()) {
      config.rpc = true;
    } else if (name == "rpc-streams" && arg.empty()) {
      config.rpc = config.streams = true;
    } else if (name == "connection" && arg.empty()) {
      config.connection = true;
    } else if (name == "payload") {
      config.payload = true;
      if (!arg.empty()) {
        std::size_t limit = 0;
        for (char c : arg) {
          // Testing before the multiplication keeps limit from overflowing. 1000000009 still
          // passes, since 100000000 is not above the bound when its last digit comes; 1000000010
          // is refused.
          if (c < '0' || c > '9' || limit > 100000000) {
            known = false;
            break;
          }
          limit = limit * 10 + static_cast<std::size_t>(c - '0');
        }
        if (known) config.payload_limit = limit;
      }
    } else if (name == "grpc" || name == "grpc-unmasked") {
      config.grpc = true;
      // The later of the two words decides: "grpc-unmasked,grpc" ends masked.
      config.grpc_unmasked = name == "grpc-unmasked";
      if (arg == "debug") config.grpc_severity = GPR_LOG_SEVERITY_DEBUG;
      else if (arg.empty() || arg == "info") config.grpc_severity = GPR_LOG_SEVERITY_INFO;
      else if (arg == "error") config.grpc_severity = GPR_LOG_SEVERITY_ERROR;
      else known = false;
    } else {
      known = false;
    }
    if (!known) {
      static std::mutex mu;
      // Shared by all calls in the process, so a repeated reading of the same variable warns once
      // for each distinct word and not every time.
      static auto* reported = new std::set<std::string, std::less<>>();
      bool first;
      {
        // The lock ends before Emit, so a sink that reads the configuration itself cannot block on
        // it.
        std::lock_guard lock(mu);
        first = reported->insert(std::string(word)).second;
      }
      if (first) {
        Emit(LogRecord{LogLevel::kWarning, "trace",
                       {{"problem", "unknown word in VLK_TRACE, ignored"},
                        {"word", std::string(word)},
                        {"known",
                         "rpc,rpc-streams,connection,payload[=N],grpc[=debug|info|error],"
                         "grpc-unmasked[=debug|info|error]"}}});
      }
    }
  }
  return config;
}

// Takes its own reference under the lock and calls the sink outside it. A sink may thus log or
// replace the sink without a deadlock, and one being replaced stays alive until its running calls
// return. It may be called by several threads at once, and once more after SetLogSink has
// returned.
void Emit(LogRecord record) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = SinkSlot();
  }
  if (sink) {
    (*sink)(record);
  } else {
    DefaultSink(record);
  }
}

// Up to 3 microseconds the value is its own index. Above, e is the position of the highest set bit
// and the two bits below it choose a quarter.
int LatencyBucket(std::uint64_t micros) {
  if (micros < 4) return static_cast<int>(micros);
  const int e = std::bit_width(micros) - 1;
  // For 1000, e = 9 and 1000 >> 7 = 7, whose low two bits are 3, so the index is 36 + 3 = 39. For
  // 4 it is 8, which leaves 4 to 7 unused.
  const int index = 4 * e + static_cast<int>((micros >> (e - 2)) & 3);
  // Very long calls all share the last bucket.
  return std::min(index, kLatencyBuckets - 1);
}

// Returns null when statistics are off. The slot is used after the lock is gone: it lies on the
// heap behind a unique_ptr, so a growing map does not move it, and its counters are atomic.
MethodSlot* Observer::Slot(std::string_view method) {
  if (!config_.statistics) return nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = slots_.find(method); it != slots_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Looks again, because another thread may have added the method between the two locks; a known
  // method needs only the shared one.
  if (auto it = slots_.find(method); it != slots_.end()) return it->second.get();
  std::string key(method);
  // Bounds memory and output when method names keep coming: past the limit, new names share one
  // slot called "other", while known ones keep theirs. That slot comes on top of kMaxMethods.
  if (slots_.size() >= kMaxMethods) {
    key = "other";
    if (auto it = slots_.find(key); it != slots_.end()) return it->second.get();
  }
  // Must be built before the key is moved into the map on the emplace line.
  auto slot = std::make_unique<MethodSlot>(key);
  MethodSlot* raw = slot.get();
  slots_.emplace(std::move(key), std::move(slot));
  return raw;
}

void Observer::StateChanged(ConnectionState state, std::string_view reason) {
  // exchange runs only for kReady. The first one finds false and sets the flag, so it is not
  // counted; every later one is. The count goes on even when connection tracing is off, as the
  // statistics need it.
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

// Counting goes on during the copy: the shared lock only holds back new slots. The numbers of one
// method can therefore stem from slightly different moments.
Statistics Observer::Snapshot(const std::string& target) {
  Statistics out;
  out.target = target;
  out.reconnections = reconnections_.load(std::memory_order_relaxed);
  constexpr auto r = std::memory_order_relaxed;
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
  // Sorting needs only the copy, so new methods need not wait for it. The order by name makes
  // outputs comparable.
  lock.unlock();
  std::sort(out.methods.begin(), out.methods.end(),
            [](const auto& a, const auto& b) { return a.method < b.method; });
  return out;
}

CallObservation::CallObservation(Observer* observer, const CallInfo& info) {
  if (observer == nullptr || info.method.empty()) return;
  slot_ = observer->Slot(info.method);
  // Slot gives null with statistics off; the observation is then kept only if some trace is on,
  // and works without a slot.
  if (slot_ == nullptr && !observer->config().any()) return;
  observer_ = observer;
  if (observer->config().any()) method_ = info.method;
  kind_ = info.kind;
  async_ = info.async;
  start_ = std::chrono::steady_clock::now();
  // Without tracing no id is drawn and call_id_ stays 0, since only records show it.
  if (observer->config().any()) call_id_ = observer->NextCallId();
  if (slot_ != nullptr) {
    // Relaxed order is enough: the counters are only added up, and no other data is published
    // through them.
    slot_->started.fetch_add(1, std::memory_order_relaxed);
    if (kind_ != CallKind::kUnary) slot_->streams_open.fetch_add(1, std::memory_order_relaxed);
  }
}

void CallObservation::Sent(const google::protobuf::Message* message, std::size_t bytes) {
  if (observer_ == nullptr) return;
  sent_ += bytes;
  if (slot_ != nullptr) slot_->bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  // A caller that has only the encoded bytes passes null: the size is counted and no payload is
  // written.
  if (message != nullptr && observer_->config().payload) Payload("sent", *message);
}

void CallObservation::Received(const google::protobuf::Message* message, std::size_t bytes) {
  if (observer_ == nullptr) return;
  received_ += bytes;
  // Counted for unary calls too, though their rpc record leaves the number out.
  ++messages_;
  if (slot_ != nullptr) {
    slot_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    slot_->messages_received.fetch_add(1, std::memory_order_relaxed);
  }
  const TraceConfig& config = observer_->config();
  if (config.streams && kind_ != CallKind::kUnary) {
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    Emit(LogRecord{LogLevel::kDebug,
                   "rpc.message",
                   {{"call", std::to_string(call_id_)},
                    {"method", std::string(method_)},
                    {"seq", std::to_string(messages_)},
                    {"size", std::to_string(bytes)},
                    {"at_ms", Micros(at)}}});
  }
  if (message != nullptr && config.payload) Payload("received", *message);
}

// Runs only with payload tracing on, since turning a message into JSON and redacting a copy costs
// time on every message.
void CallObservation::Payload(const char* direction, const google::protobuf::Message& message) {
  JsonFormat format;
  format.compact = true;
  format.redact_secrets = true;
  std::string json = ToJson(message, format);
  const std::size_t limit = observer_->config().payload_limit;
  const bool cut = json.size() > limit;
  if (cut) {
    json.resize(limit);
    // Never end inside a UTF-8 sequence.
    while (!json.empty() && (static_cast<unsigned char>(json.back()) & 0xC0) == 0x80) json.pop_back();
    // Bytes from 0xC0 up start a sequence whose rest is gone by now. A last character that was
    // complete goes as well, so up to 4 bytes fewer than the limit remain.
    if (!json.empty() && static_cast<unsigned char>(json.back()) >= 0xC0) json.pop_back();
  }
  Emit(LogRecord{LogLevel::kDebug,
                 "rpc.payload",
                 {{"call", std::to_string(call_id_)},
                  {"method", std::string(method_)},
                  {"direction", direction},
                  {"type", message.GetTypeName()},
                  {"json", std::move(json)},
                  {"truncated", cut ? "true" : "false"}}});
}

void CallObservation::Finish(const Status& status) {
  // Guards the counters below, which must change once per call: a second pass would take
  // streams_open down for a stream already closed.
  if (observer_ == nullptr || finished_) return;
  finished_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (slot_ != nullptr) {
    constexpr auto r = std::memory_order_relaxed;
    const auto code = static_cast<std::size_t>(status.code());
    // Keeps the index inside 0 to 16, the range that Snapshot copies.
    slot_->outcomes[code < 17 ? code : 2].fetch_add(1, r);
    slot_->latency[LatencyBucket(micros)].fetch_add(1, r);
    slot_->latency_sum_us.fetch_add(micros, r);
    if (kind_ != CallKind::kUnary) slot_->streams_open.fetch_sub(1, r);
    slot_->finished.fetch_add(1, r);
  }
  if (!observer_->config().rpc) return;
  // Any status other than ok raises the record to a warning.
  LogRecord record{status.ok() ? LogLevel::kInfo : LogLevel::kWarning,
                   "rpc",
                   {{"call", std::to_string(call_id_)},
                    {"method", std::string(method_)},
                    {"kind", std::string(KindName(kind_))},
                    {"async", async_ ? "true" : "false"},
                    {"code", std::string(StatusCodeName(status.code()))},
                    {"message", status.message()},
                    {"duration_ms", Micros(elapsed)},
                    {"sent_bytes", std::to_string(sent_)},
                    {"received_bytes", std::to_string(received_)},
                    {"attempts", std::to_string(attempts_)}}};
  if (kind_ != CallKind::kUnary) record.fields.push_back({"messages", std::to_string(messages_)});
  Emit(std::move(record));
}

// Sets, for the whole process, where the platform libraries' own log lines go. Silence can later
// change to forwarding, but not back, and the severity and masking of the first forwarding call
// stay in force.
void PlatformLogs(bool forward, int severity, bool unmasked) {
  static std::mutex mu;
  static bool quiet = false, forwarding = false;
  std::lock_guard lock(mu);
  if (!forward) {
    if (quiet || forwarding) return;
    quiet = true;
    gpr_set_log_function([](gpr_log_func_args*) {});
    // A null handler makes protobuf discard its messages.
    google::protobuf::SetLogHandler(nullptr);
    return;
  }
  if (forwarding) return;
  forwarding = true;
  if (unmasked) {
    Emit(LogRecord{LogLevel::kWarning,
                   "trace",
                   {{"problem", "gRPC's own lines are forwarded unmasked: with GRPC_TRACE they "
                                "hold credentials and message bytes; do not share them"},
                    {"word", "grpc-unmasked"}}});
  } else {
    // gRPC reads GRPC_TRACE each time it starts from nothing (the first
    // channel, or one after all have gone). Holding it started for the rest of
    // the process makes this the last time, and its tracers stay off.
    grpc_init();
    // Has to follow grpc_init, which applies GRPC_TRACE; done earlier, that reading would turn the
    // tracers on again.
    grpc_tracer_set_enabled("all", 0);
  }
  gpr_set_log_verbosity(static_cast<gpr_log_severity>(severity));
  // gRPC takes a plain function pointer, so the lambda captures nothing and reaches the sink
  // through Emit.
  gpr_set_log_function([](gpr_log_func_args* args) {
    const LogLevel level = args->severity == GPR_LOG_SEVERITY_ERROR  ? LogLevel::kError
                           : args->severity == GPR_LOG_SEVERITY_INFO ? LogLevel::kInfo
                                                                     : LogLevel::kDebug;
    Emit(LogRecord{level,
                   "grpc",
                   {{"file", args->file ? args->file : ""},
                    {"line", std::to_string(args->line)},
                    {"message", args->message ? args->message : ""}}});
  });
}

void PlatformLogs(const TraceConfig& trace) {
  PlatformLogs(trace.grpc, trace.grpc_severity, trace.grpc_unmasked);
}

}  // namespace internal
}  // namespace velkora::sdk
