// The stand-in gateway as a process of its own, on a Unix socket with mutual
// TLS, to be killed and started again on the same path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkora::testing {

class GatewayProcess {
 public:
  // binary: the standin-gateway; socket: the path to listen on; certs: a
  // folder that receives the gateway's certificate files; args: how to answer.
  GatewayProcess(std::string binary, std::string socket, std::string certs,
                 std::vector<std::string> args = {});
  ~GatewayProcess();

  // Starts it (removing a socket file left behind) and waits until its socket
  // accepts connections; false if it did not within 30 s.
  bool Start();
  // Kills it and waits for it; SIGKILL leaves the socket file behind.
  void Kill(int signal);
  bool running() const { return pid_ > 0; }

 private:
  std::string binary_, socket_, certs_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

}  // namespace velkora::testing
