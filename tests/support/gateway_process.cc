#include "tests/support/gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/fixtures.h"

extern char** environ;

namespace velkora::testing {

GatewayProcess::GatewayProcess(std::string binary, std::string socket, std::string certs,
                               std::vector<std::string> args)
    : binary_(std::move(binary)),
      socket_(std::move(socket)),
      certs_(std::move(certs)),
      args_(std::move(args)) {
  const Pki& pki = TestPki();
  WriteFile(certs_ + "/gateway.crt", pki.gateway.cert_pem);
  WriteFile(certs_ + "/gateway.key", pki.gateway.key_pem);
  WriteFile(certs_ + "/box.crt", pki.ca.cert_pem());
}

GatewayProcess::~GatewayProcess() { Kill(SIGKILL); }

namespace {

bool Accepts(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Succeeds only once a process is listening; a leftover socket file refuses the connection.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool GatewayProcess::Start() {
  if (pid_ > 0) return true;
  // Binding to a path that already exists fails, and a killed child leaves its file there.
  unlink(socket_.c_str());
  std::vector<std::string> argv = {binary_,           "--listen", "unix:" + socket_,
                                   "--cert",          certs_ + "/gateway.crt",
                                   "--key",           certs_ + "/gateway.key",
                                   "--client-ca",     certs_ + "/box.crt"};
  // Appended before the pointers below are taken, as growing argv could move its strings.
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (Accepts(socket_)) return true;
    int status = 0;
    // The child exited early and is now reaped, so its pid must not be signalled later.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void GatewayProcess::Kill(int signal) {
  // kill with 0 or -1 would signal a whole group or nearly every process.
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status = 0;
  // Waits without a limit, so the signal has to be one that ends the child.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace velkora::testing
