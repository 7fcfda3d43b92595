// What the benchmarks share: the process's CPU time, the stand-in gateway's
// options over development certificates written into a folder, the library
// pointed at them, and both together for a whole process.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "devcerts/devpki.h"
#include "sdk/gateway.h"
#include "standin/standin.h"

namespace velkora::bench {

// User and system CPU seconds of this process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Writes development certificates into dir and gives the stand-in gateway's
// options to serve them on dir/gw.sock; empty error or why it could not.
inline standin::Options DevStandinOptions(const std::string& dir, std::string* error) {
  standin::Options options;
  *error = devpki::WriteDevCerts(dir);
  if (!error->empty()) return options;
  auto read = [&](const char* name) {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  options.listen = "unix:" + dir + "/gw.sock";
  options.cert_pem = read("gateway.crt");
  options.key_pem = read("gateway.key");
  options.client_ca_pem = read("box.crt");
  return options;
}

// Points the library at the development certificates in dir and the
// gateway's socket there.
inline void UseDevGateway(const std::string& dir) {
  sdk::CAPath = dir + "/box.crt";
  sdk::APPCertPath = dir + "/app.crt";
  sdk::APPKeyPath = dir + "/app.key";
  sdk::RuntimeSocketPath = "unix://" + dir + "/gw.sock";
}

// The stand-in gateway over development certificates in a folder of its own
// (named after program), with its options adjusted by adjust, and one gateway
// record open to it. A failure ends the process, saying why.
struct StandinRecord {
  explicit StandinRecord(const std::string& program,
                         const std::function<void(standin::Options&)>& adjust = nullptr)
      : program(program) {
    dir = std::filesystem::temp_directory_path() / ("vlk-" + program + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string err;
    standin::Options options = DevStandinOptions(dir, &err);
    if (!err.empty()) Fail("cannot write certificates: " + err);
    if (adjust) adjust(options);
    auto started = standin::Gateway::Start(std::move(options));
    if (!started) Fail("the stand-in gateway did not start");
    standin = std::move(*started);
    UseDevGateway(dir);
    auto built = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
    if (!built) Fail("cannot reach the gateway: " + built.error().ToString());
    gateway.emplace(std::move(*built));
  }
  ~StandinRecord() {
    gateway.reset();
    standin.reset();
    std::filesystem::remove_all(dir);
  }

  [[noreturn]] void Fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    std::exit(2);
  }

  std::string program;
  std::string dir;
  std::unique_ptr<standin::Gateway> standin;
  std::optional<sdk::APIGateway> gateway;
};

}  // namespace velkora::bench
