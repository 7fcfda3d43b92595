// What the three quickstart programs share: the gateway record built from the
// command line, the report printed, the record closed. They differ only in
// how they read the report: main.cc with blocking calls, main_coro.cc with the
// library's coroutines, main_asio.cc with Asio's.
//
//   quickstart[_coro|_asio]                  on the box: the certificates under
//                                            /vlkapp/run/certs and the default socket
//   quickstart[_coro|_asio] CERT_DIR TARGET  elsewhere: CERT_DIR/app.crt, app.key
//                                            and box.crt, and a target such as
//                                            unix:///tmp/gw.sock
//
// Exit status: 0 when every step worked, 1 when a call failed, 2 when the
// gateway could not be reached or built.
#pragma once

#include <optional>

#include "box_report.h"
#include "sdk/gateway.h"

// The record, or nothing after saying on stderr why there is none.
std::optional<velkora::sdk::APIGateway> OpenGateway(int argc, char** argv);

// Prints the report, closes the record and returns the exit status.
int ShowAndClose(const BoxReport& report, velkora::sdk::APIGateway& gateway);
