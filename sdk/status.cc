#include "sdk/status.h"

#include <array>
#include <string>

#include <grpcpp/support/status.h>

namespace velkora::sdk {

Status Status::FromGrpc(const grpc::Status& status) {
  // The platform passes on whatever number the peer sent as grpc-status.
  const int code = static_cast<int>(status.error_code());
  if (code < static_cast<int>(StatusCode::OK) || code > static_cast<int>(StatusCode::UNAUTHENTICATED)) {
    return Status(StatusCode::UNKNOWN, "the gateway sent status code " + std::to_string(code) +
                                           ", which gRPC does not define: " + status.error_message());
  }
  // What the platform says of an answer that ended without grpc-status.
  if (status.error_code() == StatusCode::UNKNOWN && status.error_message() == "No status received") {
    return Status(StatusCode::UNKNOWN,
                  "the gateway's answer carried no grpc-status (No status received)");
  }
  return Status(status.error_code(), status.error_message());
}

std::string_view StatusCodeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
      "Unauthenticated"};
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
