// Quickstart with Asio: the same report, read from an Asio coroutine on the
// program's own io_context, the info call and the message stream at once
// (box_report_asio.cc). Every completion runs on the thread that runs io.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app.h"
#include "box_report_asio.h"

int main(int argc, char** argv) {
  auto gateway = OpenGateway(argc, argv);
  if (!gateway) return 2;
  asio::io_context io;
  BoxReport report;
  asio::co_spawn(io, ReadBoxReportAsio(*gateway, 3), [&report](std::exception_ptr e, BoxReport r) {
    if (e) std::rethrow_exception(e);
    report = std::move(r);
  });
  io.run();  // returns once the report is read: pending calls keep io busy
  return ShowAndClose(report, *gateway);
}
