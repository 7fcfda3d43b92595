// The platform's own log lines (gRPC's and protobuf's): silenced, or
// forwarded to the sink as "grpc" records.
#include "sdk/observe/platform_logs.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include "sdk/observe/sink.h"

namespace velkora::sdk::internal {

void PlatformLogs(bool forward, int severity, bool unmasked) {
  static std::mutex mu;
  static bool quiet = false, forwarding = false;
  std::lock_guard lock(mu);
  if (!forward) {
    if (quiet || forwarding) return;
    quiet = true;
    gpr_set_log_function([](gpr_log_func_args*) {});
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
    grpc_tracer_set_enabled("all", 0);
  }
  gpr_set_log_verbosity(static_cast<gpr_log_severity>(severity));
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

}  // namespace velkora::sdk::internal
