#include "sdk/status.h"

#include <array>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace velkora::sdk {
namespace {

// What the platform says of an HTTP answer without gRPC in it.
constexpr std::string_view kHttpStatus = "Received http2 header with status: ";

// The HTTP status of such an answer, or 0.
int HttpStatusOf(const std::string& message) {
  if (!message.starts_with(kHttpStatus)) return 0;
  std::string_view rest = std::string_view(message).substr(kHttpStatus.size());
  int code = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    code = code * 10 + (rest[digits++] - '0');
  }
  if (digits != 3 || (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')) return 0;
  return code;
}

}  // namespace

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
  // A proxy in front of the gateway that refuses the client's certificate
  // answers after the handshake, in HTTP: the platform's word for it names
  // no certificate.
  if (int http = HttpStatusOf(status.error_message()); http == 400 || http == 403) {
    return Status(status.error_code(),
                  status.error_message() + " (an HTTP " + std::to_string(http) +
                      " from a proxy in front of the gateway often means it refused the "
                      "application certificate: check that the certificate APPCertPath names is "
                      "signed by a CA the proxy trusts and has not expired)");
  }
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
