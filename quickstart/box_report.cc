#include "box_report.h"

#include <chrono>

namespace sdk = velkora::sdk;
using namespace std::chrono_literals;

BoxReport ReadBoxReport(const sdk::APIGateway& gateway, std::size_t max_messages) {
  BoxReport report;

  // A unary call gives the response or the error with its gRPC code.
  auto info = gateway.Box.QueryInfo(sdk::Context().WithTimeout(5s), {});
  if (info) {
    report.info = std::move(*info);
  } else {
    report.info_error = info.error();
  }

  // A server stream: each Recv gives a message, the end of the stream, or an
  // error. Dropping the reader early ends the call.
  auto reader = gateway.Message.LatestMessage(sdk::Context().WithTimeout(5s), {});
  if (!reader) {
    report.messages_error = reader.error();
    return report;
  }
  while (report.messages.size() < max_messages) {
    auto msg = (*reader)->Recv();
    if (!msg) {
      report.messages_error = msg.error();
      break;
    }
    if (!msg->has_value()) break;  // the gateway ended the stream
    report.messages.push_back(std::move(**msg));
  }
  return report;
}
