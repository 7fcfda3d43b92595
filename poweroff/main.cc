// poweroff: asks the box, through its API gateway, to power itself off.
//
// Run by whatever decides that the box must go down (a UPS monitor, say). It
// prints nothing on success. --help and --version print what they say and
// send nothing; every other argument is ignored, so that a UPS monitor that
// passes its own (apcupsd's "-h now") still powers the box off. It waits without limit
// while the gateway cannot be reached: apply a limit from outside if needed.
// Exit status: 0 once the power-off call has returned, whatever its outcome;
// 2 with "panic: <why>" and a call-stack trace on stderr when the gateway
// cannot be built (a missing or invalid certificate or key file, one that is
// not a regular file, a CA file without a certificate, an unusable target).
// A failure of poweroff itself (out of memory) is a panic while the gateway is
// built; after that, one line on stderr and status 0.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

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

// What --help prints. The paths are the settings' own values.
void PrintUsage() {
  namespace sdk = velkora::sdk;
  const std::string text =
      "Usage: /usr/bin/poweroff\n"
      "Asks the box, through its API gateway, to power itself off. Called with no\n"
      "argument, it powers the box off. Every argument but --help and --version is\n"
      "ignored (a UPS monitor's \"-h now\" too): the box is powered off.\n"
      "\n"
      "It reads the certificate files " + sdk::APPCertPath + ", " + sdk::APPKeyPath + "\n"
      "and " + sdk::CAPath + ", and connects with mutual TLS to\n" + sdk::RuntimeSocketPath +
      ", or in plaintext to the address in " + sdk::kGatewayAddressEnv + "\n"
      "when that variable is set and not empty. It prints nothing on success.\n"
      "It waits without limit for the gateway: bound it, for example with\n"
      "\"timeout 60 /usr/bin/poweroff\".\n"
      "\n"
      "Exit status: 0 once the power-off call has returned, whatever its outcome;\n"
      "2 (\"panic: ...\" on standard error) when the gateway cannot be built.\n"
      "\n"
      "  --help     print this text and exit; nothing is sent\n"
      "  --version  print the version and exit; nothing is sent\n"
      "\n"
      "Always call it by its full path: /usr/sbin/poweroff is the host's own.\n"
      "See man poweroff.\n";
  std::fputs(text.c_str(), stdout);
}

// What an exception says, for the one line it ends poweroff with.
std::string Reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "internal error";
}

// Set once the gateway is built: from then on, a failure of poweroff itself
// is an outcome of the call, and the exit status stays 0.
bool g_call_made = false;

// Whatever escapes main or a thread of the platform: a panic while the
// gateway is built, as a failed build is; a one-line note and status 0 once
// the call may have gone out.
[[noreturn]] void Terminated() {
  const std::exception_ptr failure = std::current_exception();
  const std::string why = failure ? Reason(failure) : "internal error";
  if (!g_call_made) Panic("building the gateway: " + why);
  const std::string line = "poweroff: the power-off call ended in a failure of poweroff: " + why + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::set_terminate(Terminated);
  namespace sdk = velkora::sdk;
  // The two questions a user may ask send nothing; any other argument is
  // ignored.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      PrintUsage();
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (arg == "--version") {
      std::fputs("poweroff (" VLK_PACKAGE_NAME ") " VLK_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  const sdk::Context background;

  std::optional<sdk::APIGateway> gateway;
  try {
    auto built = sdk::NewAPIGateway(background);
    if (!built) Panic(built.error().ToString());
    gateway.emplace(std::move(*built));
  } catch (...) {
    Panic("building the gateway: " + Reason(std::current_exception()));
  }
  g_call_made = true;

  // The request has every field at its default: the action is Poweroff, and
  // its encoding is empty. The outcome is dropped: the box may go down before
  // it answers.
  try {
    velkora::apis::common::ShutdownRequest request;
    (void)gateway->Box.Shutdown(background, request);
    (void)gateway->Close();
  } catch (...) {
    Terminated();
  }
  return 0;
}
