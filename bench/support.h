// What the benchmarks share: the process's CPU time, and the stand-in
// gateway's options over development certificates written into a folder.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <fstream>
#include <iterator>
#include <string>

#include "devcerts/devpki.h"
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

}  // namespace velkora::bench
