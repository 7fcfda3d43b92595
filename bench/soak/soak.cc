// soak: the soak-and-fault suite of the gateway client. See --help.
//
// Without --case it is the supervisor: it makes certificates for the run and
// runs every case in a process of its own (a new process group, which it
// removes afterwards with any gateway left in it), so that a hang, a crash or
// a leak report fails that case and the others still run.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "soak.h"

// Parses the options and then takes one of two roles. With --case, main calls that case's run
// function in this process and turns its result into status 0 or 1. Otherwise it selects cases,
// makes a temporary folder with certificates, and has Spawn start this same binary once per case,
// passing each its share of the time. The wait status and the killed flag that come back decide
// whether the case passed. Cases run one after another, so the single running_group is enough for
// the signal handler to find the child.
extern char** environ;

namespace {

constexpr char kUsage[] =
    "usage: soak [--seconds N] [--cases NAME,...] [--threaded] [--gateway PATH] [--devcerts PATH]\n"
    "       soak --list\n"
    "\n"
    "Runs the soak-and-fault cases against stand-in gateway processes (mutual TLS\n"
    "on Unix sockets), each in a process of its own, sharing N seconds (default\n"
    "180) by weight. Each case states its criterion, samples heap, RSS, open fds\n"
    "and threads, and fails on an unexpected status, growth after warm-up, or a\n"
    "hang (a watchdog ends it with a message).\n"
    "\n"
    "  --cases LIST     only these cases (see --list)\n"
    "  --threaded       only the cases where threads meet (for ThreadSanitizer)\n"
    "  --gateway PATH   the standin-gateway binary\n"
    "  --devcerts PATH  the devcerts binary\n"
    "  --outage MS      gateway restarts keep it away MS milliseconds (default: 100\n"
    "                   to 2000 at random)\n"
    "Exit status: 0 when every case passed, 1 otherwise, 2 on a usage error.\n";

// Status 2 keeps a bad command line apart from a failed case, which gives 1. Callers such as the
// value lambda in main rely on this not returning.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// The process group of the child now running, or 0 for none. The type is one that a signal handler
// may read while the main flow writes it.
volatile sig_atomic_t running_group = 0;

void StopAll(int signal) {
  // The child has a group of its own, so Ctrl-C at the terminal does not reach it and it must be
  // killed here. The test matters because kill with 0 would signal the supervisor's own group.
  if (running_group > 0) kill(-running_group, SIGKILL);
  std::_Exit(128 + signal);
}

// Runs argv in a new process group; its exit status as waitpid gives it, or
// -1 when it had to be killed after limit.
int Spawn(const std::vector<std::string>& argv, std::chrono::seconds limit, bool* killed) {
  // posix_spawn wants pointers to writable strings. They point into copy, which must stay
  // unchanged until the call is done.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid) reach
  // the child and whatever it started in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // There is no search of PATH, so args[0] must be a path. The error comes back as the result, not
  // in errno.
  const int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    soak::Say("soak: cannot run %s: %s", args[0], std::strerror(rc));
    return -1;
  }
  running_group = pid;
  const auto give_up = soak::Clock::now() + limit;
  int status = 0;
  *killed = false;
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 20 ms and can
  // notice the time limit.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (soak::Clock::now() > give_up) {
      kill(-pid, SIGKILL);
      // Collects the killed child so that no zombie stays behind. The status now normally shows
      // SIGKILL, so callers have to look at killed before they take it for a crash.
      waitpid(pid, &status, 0);
      *killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the case left running (a gateway, when it crashed).
  kill(-pid, SIGKILL);
  // Cleared so that a later signal does not kill a group that has since been given the same id.
  running_group = 0;
  return status;
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    // Empty items are dropped: "a,,b" gives a and b. A list with no names at all gives an empty
    // result, which main treats as no filter.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  soak::CaseArgs args;
  std::string one_case;
  std::vector<std::string> only;
  bool threaded = false;
  double total = 180;
#ifdef VLK_SOAK_GATEWAY
  // Set before the options are read, so --gateway overrides the built-in path.
  args.paths.gateway = VLK_SOAK_GATEWAY;
#endif
#ifdef VLK_SOAK_DEVCERTS
  args.paths.devcerts = VLK_SOAK_DEVCERTS;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--list") {
      for (const soak::CaseInfo& c : soak::Cases()) {
        std::printf("%-14s %s%s\n", c.name, c.threaded ? "[threaded] " : "", c.what);
      }
      return 0;
    } else if (arg == "--seconds") {
      total = std::atof(value().c_str());
      // atof gives 0 for text that is not a number, so "--seconds abc" ends here too.
      if (total <= 0) Usage("--seconds needs a positive number");
    } else if (arg == "--cases") {
      only = Split(value());
    } else if (arg == "--threaded") {
      threaded = true;
    } else if (arg == "--gateway") {
      args.paths.gateway = value();
    } else if (arg == "--devcerts") {
      args.paths.devcerts = value();
    } else if (arg == "--outage") {
      // Text that is not a number gives 0, the same as leaving the option out.
      args.outage = std::chrono::milliseconds(std::atol(value().c_str()));
    } else if (arg == "--case") {
      one_case = value();
    } else if (arg == "--work") {
      args.paths.work = value();
    } else {
      Usage("unknown option \"" + arg + "\"");
    }
  }
  if (args.paths.gateway.empty()) Usage("--gateway is required");

  if (!one_case.empty()) {
    // One case, as the supervisor runs it.
    args.seconds = total;
    for (const soak::CaseInfo& c : soak::Cases()) {
      if (one_case == c.name) return c.run(args) ? 0 : 1;
    }
    Usage("no case \"" + one_case + "\"");
  }

  std::vector<const soak::CaseInfo*> selected;
  std::set<std::string> known;
  // Names are checked before anything is created or started, so a misspelt one ends the run at
  // once.
  for (const soak::CaseInfo& c : soak::Cases()) known.insert(c.name);
  for (const std::string& name : only) {
    if (!known.count(name)) Usage("no case \"" + name + "\" (see --list)");
  }
  double weights = 0;
  for (const soak::CaseInfo& c : soak::Cases()) {
    if (threaded && !c.threaded) continue;
    // Both filters apply: with --threaded, a case named in --cases is still left out unless it is
    // marked threaded.
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    selected.push_back(&c);
    weights += c.weight;
  }
  // Checked only now because a process started with --case uses the certificates already made and
  // is not given this option.
  if (args.paths.devcerts.empty()) Usage("--devcerts is required");

  signal(SIGINT, StopAll);
  signal(SIGTERM, StopAll);
  // A writable array, since mkdtemp replaces the X characters in place.
  char work_template[] = "/tmp/vlk-soak-XXXXXX";
  if (mkdtemp(work_template) == nullptr) {
    soak::Say("soak: cannot make a work folder: %s", std::strerror(errno));
    return 1;
  }
  args.paths.work = work_template;
  bool killed = false;
  const int made = Spawn({args.paths.devcerts, args.paths.certs()}, std::chrono::seconds(60), &killed);
  // Zero means a normal exit with status 0. A failed start (-1), a signal or another exit status
  // all end the run, as the cases need the certificates.
  if (made != 0) {
    soak::Say("soak: %s %s failed", args.paths.devcerts.c_str(), args.paths.certs().c_str());
    std::filesystem::remove_all(args.paths.work);
    return 1;
  }

  // The path of the running binary itself, which holds whatever argv[0] or the current folder is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto started = soak::Clock::now();
  std::vector<std::string> failed;
  for (const soak::CaseInfo* c : selected) {
    // With 180 s and two selected cases of weight 1 and 2, they get 60 s and 120 s. Only selected
    // cases are in weights, so a shorter list gives each more time.
    const double seconds = total * c->weight / weights;
    soak::Say("== %s (%.0f s): %s", c->name, seconds, c->what);
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    // The case's own watchdog ends a hang within a minute; this bounds the rest.
    const auto limit = std::chrono::seconds(static_cast<long>(seconds) + 180);
    const int status = Spawn({self, "--case", c->name, "--seconds", seconds_text, "--gateway", args.paths.gateway,
                              "--work", args.paths.work, "--outage", std::to_string(args.outage.count())},
                             limit, &killed);
    // The order of the tests matters: a killed case would also look signalled. A status of -1 from
    // a failed start is neither signalled nor exited, so it reaches the last branch and counts as
    // failed, with Spawn having printed why.
    if (killed) {
      soak::Say("FAIL %s: did not end within %ld s; killed", c->name, static_cast<long>(limit.count()));
      failed.push_back(c->name);
    } else if (WIFSIGNALED(status)) {
      soak::Say("FAIL %s: crashed (signal %d, %s)", c->name, WTERMSIG(status), strsignal(WTERMSIG(status)));
      failed.push_back(c->name);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // 1: the case said why; 3: its watchdog did; other: a sanitizer report above.
      if (WIFEXITED(status) && WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 3) {
        soak::Say("FAIL %s: exited with status %d", c->name, WEXITSTATUS(status));
      }
      failed.push_back(c->name);
    }
  }
  // Removed only after the last case, because all of them share the certificates in it.
  std::filesystem::remove_all(args.paths.work);
  std::string list;
  for (const std::string& f : failed) list += (list.empty() ? "" : ", ") + f;
  soak::Say("soak: %zu cases in %.0f s: %zu passed%s%s", selected.size(),
            std::chrono::duration<double>(soak::Clock::now() - started).count(), selected.size() - failed.size(),
            failed.empty() ? "" : "; failed: ", list.c_str());
  return failed.empty() ? 0 : 1;
}
