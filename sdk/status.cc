/*
 * Converts platform statuses into the library's own and renders them as text for messages.
 */
#include "sdk/status.h"

#include <array>

#include <grpcpp/support/status.h>

namespace velkora::sdk {

Status Status::FromGrpc(const grpc::Status& status) {
  return Status(status.error_code(), status.error_message());
}

std::string_view StatusCodeName(StatusCode code) {
  // Indexed by the code's numeric value, so the order must follow the enum: 5 gives "NotFound".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
      "Unauthenticated"};
  // The unsigned cast turns a negative code into a huge index, so one bounds check covers both
  // ends.
  auto index = static_cast<std::size_t>(code);
  if (index < kNames.size()) return kNames[index];
  return "Code(?)";
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out(StatusCodeName(code_));
  out += ": ";
  out += message_;
  return out;
}

}  // namespace velkora::sdk
