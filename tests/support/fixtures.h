// Shared test fixtures: certificates made once per test program, temporary
// directories, a stand-in gateway on a Unix socket, and running the real
// command binaries.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/dial.h"
#include "sdk/gateway.h"
#include "standin/standin.h"
#include "devcerts/devpki.h"

namespace velkora::testing {

struct Pki {
  devpki::Authority ca;
  devpki::Authority other_ca;
  devpki::KeyPair gateway;           // chains to ca; names unrelated to "localhost"
  devpki::KeyPair gateway_other_ca;  // chains to other_ca
  devpki::KeyPair gateway_expired;   // chains to ca, expired
  devpki::KeyPair app;               // client certificate from ca
};
const Pki& TestPki();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// Number of sockets bound or accepted on a Unix socket path: the listener plus
// one per open connection.
int UnixSocketCount(const std::string& path);

// Points the gateway settings at certificate files in a temporary directory
// (the CA, the application pair) and the default target at a socket there;
// restores the settings afterwards.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stand-in gateway on the default socket with mutual TLS.
  std::unique_ptr<standin::Gateway> StartGateway(standin::Answer answer = {});
  std::unique_ptr<standin::Gateway> StartGateway(standin::Options options);
  standin::Options TlsOptions(const devpki::KeyPair& server) const;
  // Starts a stand-in gateway with these options and opens a record to it.
  void Connect(standin::Options options);
  // Opens gateway_ to the gateway listening on socket_.
  void OpenRecord();

  std::unique_ptr<standin::Gateway> standin_;
  std::optional<sdk::APIGateway> gateway_;

 public:
  TempDir dir_;
  std::string socket_;
  std::string ca_path_, cert_path_, key_path_;

 private:
  std::string saved_[4];
};

// A GatewayTest with a stand-in gateway (mutual TLS, answering every path
// with an empty message) and a gateway record already open to it.
class ConnectedTest : public GatewayTest {
 protected:
  void SetUp() override;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed at the timeout
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv with extra environment entries ("NAME=value"; "NAME=" unsets
// nothing, it sets empty; "-NAME" unsets). Kills it after timeout.
RunResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout);

// Whether tests may use private mount namespaces (root with unshare).
bool CanUnshareMount();

}  // namespace velkora::testing
