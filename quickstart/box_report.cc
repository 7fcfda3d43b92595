#include "box_report.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "sdk/task.h"

namespace sdk = velkora::sdk;
using namespace std::chrono_literals;

void BoxReport::TakeInfo(sdk::StatusOr<velkora::apis::common::BoxInfo> answer) {
  // A unary call gives the response or the error with its gRPC code.
  if (answer) {
    info = std::move(*answer);
  } else {
    info_error = answer.error();
  }
}

bool BoxReport::TakeMessage(sdk::StatusOr<std::optional<velkora::apis::common::Msg>> got) {
  // Each Recv of a server stream gives a message, the end of the stream
  // (nullopt), or the error that ended it.
  if (!got) {
    messages_error = got.error();
    return false;
  }
  if (!got->has_value()) return false;  // the gateway ended the stream
  messages.push_back(std::move(**got));
  return true;
}

BoxReport ReadBoxReport(const sdk::APIGateway& gateway, std::size_t max_messages) {
  BoxReport report;
  report.TakeInfo(gateway.Box.QueryInfo(sdk::Context().WithTimeout(5s), {}));

  // A server stream: dropping the reader early ends the call.
  auto reader = gateway.Message.LatestMessage(sdk::Context().WithTimeout(5s), {});
  if (!reader) {
    report.messages_error = reader.error();
    return report;
  }
  while (report.messages.size() < max_messages) {
    if (!report.TakeMessage(reader->Recv())) break;
  }
  return report;
}

namespace {

// What the two coroutines share: the report, of which each fills its own
// part, and the count of those still running.
struct Shared {
  BoxReport report;
  std::atomic<int> running{2};
  sdk::Callback<void(BoxReport)> done;

  void Finished() {
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) done(std::move(report));
  }
};

sdk::Task<void> ReadInfo(const sdk::APIGateway& gateway, std::shared_ptr<Shared> shared) {
  shared->report.TakeInfo(
      co_await gateway.Box.AsyncQueryInfo(sdk::Context().WithTimeout(5s), {}, sdk::Await));
}

sdk::Task<void> ReadMessages(const sdk::APIGateway& gateway, std::size_t max_messages,
                             std::shared_ptr<Shared> shared) {
  BoxReport& report = shared->report;
  auto reader = co_await gateway.Message.AsyncLatestMessage(sdk::Context().WithTimeout(5s), {},
                                                            sdk::Await);
  if (!reader) {
    report.messages_error = reader.error();
    co_return;
  }
  while (report.messages.size() < max_messages) {
    if (!report.TakeMessage(co_await reader->Recv(sdk::Await))) break;
  }
  // Leaving with the reader ends the stream, read to its end or not.
}

}  // namespace

void ReadBoxReportConcurrently(const sdk::APIGateway& gateway, std::size_t max_messages,
                               sdk::Callback<void(BoxReport)> done) {
  auto shared = std::make_shared<Shared>();
  shared->done = std::move(done);
  // Each coroutine runs until it first waits for the box, then goes on where
  // the library completes the call it waits for.
  sdk::Spawn(ReadInfo(gateway, shared), [shared] { shared->Finished(); });
  sdk::Spawn(ReadMessages(gateway, max_messages, shared), [shared] { shared->Finished(); });
}
