// What the environment asks the trace for: VLK_TRACE's words and VLK_STATS,
// read when a connection is built.
#pragma once

#include <cstddef>

namespace velkora::sdk::internal {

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

}  // namespace velkora::sdk::internal
