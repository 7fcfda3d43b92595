// VLK_TRACE and VLK_STATS read into a TraceConfig; an unknown word is
// reported once per process.
#include "sdk/observe/trace_config.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <grpc/support/log.h>

#include "sdk/observe/sink.h"

namespace velkora::sdk::internal {

TraceConfig ReadTraceConfig() {
  TraceConfig config;
  if (const char* stats = std::getenv("VLK_STATS")) {
    const std::string_view v(stats);
    // Only these exact spellings switch statistics off; another value leaves them on without a
    // report.
    if (v == "off" || v == "0" || v == "false") config.statistics = false;
  }
  const char* env = std::getenv("VLK_TRACE");
  // VLK_STATS has been applied by now, so it works without VLK_TRACE.
  if (env == nullptr) return config;
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    // Without a comma this was the last word, and the empty rest ends the loop. The text is cut
    // before the checks below, so their continue cannot loop forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (word.empty()) continue;
    const std::size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    const std::string_view arg = eq == std::string_view::npos ? "" : word.substr(eq + 1);
    bool known = true;
    // A word that takes no argument is unknown when given one, such as rpc=1.
    if (name == "rpc" && arg.empty()) {
      config.rpc = true;
    } else if (name == "rpc-streams" && arg.empty()) {
      // Stream tracing implies call tracing.
      config.rpc = config.streams = true;
    } else if (name == "connection" && arg.empty()) {
      config.connection = true;
    } else if (name == "payload") {
      config.payload = true;
      if (!arg.empty()) {
        std::size_t limit = 0;
        for (char c : arg) {
          // The size test runs before the next digit is added, so limit never exceeds 1000000009
          // and cannot overflow. A refused number leaves payload_limit as it was.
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
      // When both forms appear, the later word decides.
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
      // Never freed, so it stays usable during process exit. The key is the whole trimmed word, so
      // rpc=1 and rpc=2 are reported separately.
      static auto* reported = new std::set<std::string, std::less<>>();
      bool first;
      {
        std::lock_guard lock(mu);
        first = reported->insert(std::string(word)).second;
      }
      // Emitted after the lock is released, because an installed sink is foreign code and could
      // lead back into this function.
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

}  // namespace velkora::sdk::internal
