// The log sink: the installed one or the default (standard error), and the
// line format of a record.
#include "sdk/observe/sink.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "sdk/base/text.h"

namespace velkora::sdk {
namespace {

// Guards the pointer in SinkSlot(), not the running of a sink: several threads may be inside the
// same sink at once.
std::mutex g_sink_mu;
std::shared_ptr<const LogSink>& SinkSlot() {
  // Allocated on first use and never freed, so a record emitted during static destruction still
  // finds a live slot. Callers hold g_sink_mu while they use the reference.
  static auto* sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

// An empty value is not plain, so it is written as "" and stays visible in the line. Spaces, '='
// and quotes are outside the set, which keeps key=value pairs separable.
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
    // write may take only part of the line, so the loop goes on from done. On zero or an error the
    // rest of the line is dropped.
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  // Reached only by a value outside the four enumerators, for example one cast from an integer.
  return "info";
}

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
  // An empty function becomes a null pointer, which Emit takes as the request for the default
  // sink.
  auto installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mu);
  SinkSlot() = std::move(installed);
}

namespace internal {

void Emit(LogRecord record) {
  // The copy keeps the sink alive if SetLogSink replaces it meanwhile, and lets the sink run
  // without the lock, so it may itself emit or install another.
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

std::string Micros(std::chrono::microseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace internal
}  // namespace velkora::sdk
