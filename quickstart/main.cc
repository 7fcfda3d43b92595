// Quickstart: reach the box's API gateway, ask the box for its info, read a
// few messages of the message stream with blocking calls (box_report.cc),
// close. The command line and the output: app.h.
#include "app.h"
#include "box_report.h"

int main(int argc, char** argv) {
  auto gateway = OpenGateway(argc, argv);
  if (!gateway) return 2;
  return ShowAndClose(ReadBoxReport(*gateway, 3), *gateway);
}
