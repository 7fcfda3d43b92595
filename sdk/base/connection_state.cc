/*
 * Maps connection states to fixed lowercase names; the views point at string literals, so they
 * stay valid, and a value outside the enumeration gives "unknown".
 */
#include "sdk/conn.h"

namespace velkora::sdk {

std::string_view ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return "idle";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kReady:
      return "ready";
    case ConnectionState::kTransientFailure:
      return "transient failure";
    case ConnectionState::kShutdown:
      return "shutdown";
  }
  return "unknown";
}

}  // namespace velkora::sdk
