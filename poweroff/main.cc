// poweroff: asks the box, through its API gateway, to power itself off.
//
// Run by whatever decides that the box must go down (a UPS monitor, say). It
// reads no arguments and prints nothing on success. It waits without limit
// while the gateway cannot be reached: apply a limit from outside if needed.
// Exit status: 0 once the power-off call has returned, whatever its outcome;
// 2 with "panic: <why>" and a call-stack trace on stderr when the gateway
// cannot be built (a missing or invalid certificate or key file, a CA file
// without a certificate, an unusable target).
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <absl/debugging/symbolize.h>

#include "common/box.pb.h"
#include "sdk/gateway.h"

namespace {

[[noreturn]] void Panic(const std::string& message) {
  std::string line = "panic: " + message + "\n\ncall stack:\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // One line per frame, "object(function) [address]". The names
  // come from the symbol tables of the binary and the libraries, read now:
  // the command exports no symbols for the loader to resolve at start but
  // main, which names the frame where the symbol table was stripped. A
  // statically linked command has no loader to name the object: every frame
  // is then in the binary itself.
  absl::InitializeSymbolizer(program_invocation_name);
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    Dl_info object{};
    const bool found = dladdr(frames[i], &object) != 0 && object.dli_fname != nullptr &&
                       object.dli_fname[0] != '\0';
    char name[512];
    if (!absl::Symbolize(frames[i], name, sizeof name)) name[0] = '\0';
    char frame[800];
    const int n = std::snprintf(frame, sizeof frame, "%s(%s) [%p]\n",
                                found ? object.dli_fname : program_invocation_name, name, frames[i]);
    if (n > 0) (void)!write(STDERR_FILENO, frame, static_cast<size_t>(std::min(n, 799)));
  }
  std::_Exit(2);
}

}  // namespace

int main() {
  namespace sdk = velkora::sdk;
  const sdk::Context background;

  auto gateway = sdk::NewAPIGateway(background);
  if (!gateway) Panic(gateway.error().ToString());

  // The request has every field at its default: the action is Poweroff, and
  // its encoding is empty. The outcome is dropped: the box may go down before
  // it answers.
  velkora::apis::common::ShutdownRequest request;
  (void)gateway->Box.Shutdown(background, request);

  (void)gateway->Close();
  return 0;
}
