// Quickstart with coroutines: the same report, read with co_await, the info
// call and the message stream at once (ReadBoxReportConcurrently in
// box_report.cc). No coroutine library needed: sdk::Task and sdk::Spawn come
// with the library.
#include <future>

#include "app.h"
#include "box_report.h"

int main(int argc, char** argv) {
  auto gateway = OpenGateway(argc, argv);
  if (!gateway) return 2;
  // The report arrives on a thread of the library; main waits for it here.
  std::promise<BoxReport> report;
  ReadBoxReportConcurrently(*gateway, 3, [&report](BoxReport r) { report.set_value(std::move(r)); });
  return ShowAndClose(report.get_future().get(), *gateway);
}
