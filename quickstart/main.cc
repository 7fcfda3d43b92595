// Quickstart: reach the box's API gateway, ask the box for its info, read a
// few messages of the message stream, close.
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
  int status = 0;

  // A unary call gives the response or the error with its gRPC code.
  auto info = gateway->Box.QueryInfo(sdk::Context().WithTimeout(5s), {});
  if (info) {
    std::cout << "box: " << info->display_name() << " (" << info->box_name() << ")\n";
  } else {
    std::cerr << "QueryInfo failed: " << info.error().ToString() << "\n";
    status = 1;
  }

  // A server stream: each Recv gives a message, the end of the stream, or an
  // error. Stop after three; dropping the reader ends the call.
  auto reader = gateway->Message.LatestMessage(sdk::Context().WithTimeout(5s), {});
  if (!reader) {
    std::cerr << "LatestMessage failed: " << reader.error().ToString() << "\n";
    status = 1;
  } else {
    for (int read = 0; read < 3; ++read) {
      auto msg = (*reader)->Recv();
      if (!msg) {
        std::cerr << "LatestMessage stream failed: " << msg.error().ToString() << "\n";
        status = 1;
        break;
      }
      if (!msg->has_value()) break;  // the gateway ended the stream
      std::cout << "message " << (*msg)->id() << ": " << (*msg)->title() << "\n";
    }
  }

  // Close ends the connection; calls still in flight end with Unavailable.
  if (sdk::Status closed = gateway->Close(); !closed.ok()) {
    std::cerr << "Close failed: " << closed.ToString() << "\n";
    status = 1;
  }
  return status;
}
