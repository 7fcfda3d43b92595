#include "app.h"

#include <chrono>
#include <iostream>
#include <string>

namespace sdk = velkora::sdk;
using namespace std::chrono_literals;

std::optional<sdk::APIGateway> OpenGateway(int argc, char** argv) {
  if (argc == 3) {
    // The settings are read each time a gateway is built.
    const std::string certs = argv[1];
    sdk::APPCertPath = certs + "/app.crt";
    sdk::APPKeyPath = certs + "/app.key";
    sdk::CAPath = certs + "/box.crt";
    sdk::RuntimeSocketPath = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: " << argv[0] << " [CERT_DIR TARGET]\n";
    return std::nullopt;
  }

  // Without a deadline the wait for the gateway lasts as long as it cannot
  // be reached: bound it. Errors are values: the record or the reason.
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(10s));
  if (!gateway) {
    std::cerr << "cannot build the gateway: " << gateway.error().ToString() << "\n";
    return std::nullopt;
  }
  return std::move(*gateway);
}

int ShowAndClose(const BoxReport& report, sdk::APIGateway& gateway) {
  if (report.info) {
    std::cout << "box: " << report.info->display_name() << " (" << report.info->box_name() << ")\n";
  } else {
    std::cerr << "QueryInfo failed: " << report.info_error.ToString() << "\n";
  }
  for (const auto& msg : report.messages) {
    std::cout << "message " << msg.id() << ": " << msg.title() << "\n";
  }
  if (!report.messages_error.ok()) {
    std::cerr << "LatestMessage failed: " << report.messages_error.ToString() << "\n";
  }
  int status = report.ok() ? 0 : 1;

  // Close ends the connection; calls still in flight end with Unavailable.
  if (sdk::Status closed = gateway.Close(); !closed.ok()) {
    std::cerr << "Close failed: " << closed.ToString() << "\n";
    status = 1;
  }
  return status;
}
