// Quickstart: reach the box's API gateway, ask the box for its info, read a
// few messages of the message stream (box_report.cc), close.
//
//   quickstart                  on the box: the certificates under
//                               /vlkapp/run/certs and the default socket
//   quickstart CERT_DIR TARGET  elsewhere: CERT_DIR/app.crt, app.key and
//                               box.crt, and a target such as
//                               unix:///tmp/gw.sock
//
// Exit status: 0 when every step worked, 1 when a call failed, 2 when the
// gateway could not be reached or built.
#include <chrono>
#include <iostream>
#include <string>

#include "box_report.h"
#include "sdk/gateway.h"

namespace sdk = velkora::sdk;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc == 3) {
    // The settings are read each time a gateway is built.
    const std::string certs = argv[1];
    sdk::APPCertPath = certs + "/app.crt";
    sdk::APPKeyPath = certs + "/app.key";
    sdk::CAPath = certs + "/box.crt";
    sdk::RuntimeSocketPath = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: quickstart [CERT_DIR TARGET]\n";
    return 2;
  }

  // Without a deadline the wait for the gateway lasts as long as it cannot
  // be reached: bound it. Errors are values: the record or the reason.
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(10s));
  if (!gateway) {
    std::cerr << "cannot build the gateway: " << gateway.error().ToString() << "\n";
    return 2;
  }

  BoxReport report = ReadBoxReport(*gateway, 3);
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
  if (sdk::Status closed = gateway->Close(); !closed.ok()) {
    std::cerr << "Close failed: " << closed.ToString() << "\n";
    status = 1;
  }
  return status;
}
