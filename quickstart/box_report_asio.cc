#include "box_report_asio.h"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "sdk/asio.h"

namespace sdk = velkora::sdk;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// The two run side by side on the coroutine's executor, each filling its own
// part of the report.
asio::awaitable<void> ReadInfo(const sdk::APIGateway& gateway, BoxReport& report) {
  report.TakeInfo(co_await gateway.Box.AsyncQueryInfo(sdk::Context().WithTimeout(5s), {},
                                                      asio::use_awaitable));
}

asio::awaitable<void> ReadMessages(const sdk::APIGateway& gateway, std::size_t max_messages,
                                   BoxReport& report) {
  auto reader = co_await gateway.Message.AsyncLatestMessage(sdk::Context().WithTimeout(5s), {},
                                                            asio::use_awaitable);
  if (!reader) {
    report.messages_error = reader.error();
    co_return;
  }
  while (report.messages.size() < max_messages) {
    if (!report.TakeMessage(co_await reader->Recv(asio::use_awaitable))) break;
  }
  // Leaving with the reader ends the stream, read to its end or not.
}

}  // namespace

asio::awaitable<BoxReport> ReadBoxReportAsio(const sdk::APIGateway& gateway,
                                             std::size_t max_messages) {
  BoxReport report;
  co_await (ReadInfo(gateway, report) && ReadMessages(gateway, max_messages, report));
  co_return report;
}
