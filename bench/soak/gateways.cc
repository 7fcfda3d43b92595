// The gateways a case talks to: the stand-in gateway as a process of its own,
// and a listener that never speaks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "soak.h"

// Provides the far ends of a soak case, on unix sockets. GatewayProcess spawns the gateway binary
// and takes the appearance of its socket file as the sign that it is up; once Kill has reaped the
// child, Start can run again with the same socket and answers. SilentGateway listens inside this
// process, on one thread that holds the accepted connections until its destructor raises a stop
// flag.
extern char** environ;

namespace soak {

GatewayProcess::GatewayProcess(const Paths& paths, std::string socket,
                               std::vector<std::string> answers)
    : paths_(paths), socket_(std::move(socket)), answers_(std::move(answers)) {}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) Kill(SIGKILL);
}

bool GatewayProcess::Start() {
  // A killed gateway leaves its socket file behind.
  unlink(socket_.c_str());
  std::vector<std::string> argv = {paths_.gateway,
                                   "--listen",
                                   "unix:" + socket_,
                                   "--cert",
                                   paths_.certs() + "/gateway.crt",
                                   "--key",
                                   paths_.certs() + "/gateway.key",
                                   "--client-ca",
                                   paths_.certs() + "/box.crt"};
  argv.insert(argv.end(), answers_.begin(), answers_.end());
  std::vector<char*> args;
  // The pointers lead into the strings of argv, so argv must not grow or change from here until
  // the spawn.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string log = socket_ + ".log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // One line per call: too many to keep.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Append mode keeps the output of earlier starts on the same socket.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    Say("  cannot start %s: %s", paths_.gateway.c_str(), std::strerror(rc));
    pid_ = -1;
    return false;
  }
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    struct stat st {};
    // This test relies on the unlink above: a leftover socket file would pass for a started
    // gateway at once.
    if (stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    int status = 0;
    // A match means the child has exited and is now reaped, so pid_ is cleared lest Kill signal a
    // reused pid. The status is the raw wait value: exit code 1 prints as 256 on Linux.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Say("  the stand-in gateway exited at start (status %d); see %s", status, log.c_str());
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The child is still running here and pid_ stays set, so Kill or the destructor can end it.
  Say("  the stand-in gateway did not listen on %s within 30 s", socket_.c_str());
  return false;
}

void GatewayProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  // A gateway told to stop may take its grace period; one that does not stop
  // in 10 s is killed.
  const auto give_up = Clock::now() + 10s;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no child left to wait for; a result of 0 means it still runs.
    if (got == pid_ || (got < 0 && errno == ECHILD)) break;
    if (Clock::now() > give_up) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  pid_ = -1;
}

SilentGateway::SilentGateway(std::string socket) : socket_(std::move(socket)) {
  unlink(socket_.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its final NUL: with the 108 bytes of Linux, 107 characters fit.
  if (socket_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] {
    // Reads and drops what clients send, answers nothing, and closes a
    // connection once its client has closed it.
    std::vector<pollfd> polled = {{fd_, POLLIN, 0}};
    char sink[4096];
    while (!stop_) {
      // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      // Slot 0 is the listener, so with three entries this visits 2, then 1. Going backwards, an
      // erase moves only entries already visited.
      for (std::size_t i = polled.size(); i-- > 1;) {
        if (polled[i].revents == 0) continue;
        if (read(polled[i].fd, sink, sizeof sink) <= 0) {
          close(polled[i].fd);
          polled.erase(polled.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (polled[0].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          polled.push_back({c, POLLIN, 0});
          ++accepted_;
        }
      }
    }
    for (std::size_t i = 1; i < polled.size(); ++i) close(polled[i].fd);
  });
}

SilentGateway::~SilentGateway() {
  stop_ = true;
  // Joining before the close keeps the thread from polling a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  unlink(socket_.c_str());
}

sdk::GatewayEndpoint Endpoint(const Paths& paths, const std::string& target) {
  // The values are positional, with the key ahead of the app certificate.
  return sdk::GatewayEndpoint{paths.certs() + "/box.crt", paths.certs() + "/app.key",
                              paths.certs() + "/app.crt", target};
}

}  // namespace soak
