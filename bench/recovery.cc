// Recovery after a gateway outage: the time from the new gateway listening
// on its socket to the first successful call of a record that was waiting
// for it (Box.QueryInfo with WaitForReady), with the socket watch and
// without it. Both records wait through the same outages, so each restart
// gives one pair of samples.
//
//   recovery STANDIN_BIN [OUTAGE_SECONDS:COUNT ...]   (default 1:10 15:6 180:2)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/connectivity.h"
#include "sdk/gateway.h"
#include "tests/support/fixtures.h"
#include "tests/support/gateway_process.h"

namespace sdk = velkora::sdk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Takes the value at the rounded position p/100 * (n - 1) of the sorted samples, without
// interpolating. Ten samples give index 5 for p50 (4.5 + 0.5) and index 9 for p99 (8.91 + 0.5,
// cut); two samples give index 1 for p50, the larger one. The vector is a copy, so the caller's
// order is kept.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Gives an empty string when the file cannot be read. The newline is cut because the text is
// printed inside longer lines.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[128] = {};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: recovery STANDIN_BIN [OUTAGE_SECONDS:COUNT ...]\n");
    return 2;
  }
  std::vector<std::pair<double, int>> plan;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto colon = a.find(':');
    // "15:6" means six outages of 15 s; "15" alone finds no colon, so the whole text is the
    // duration and the count is 1.
    plan.emplace_back(std::stod(a.substr(0, colon)), colon == std::string::npos ? 1 : std::stoi(a.substr(colon + 1)));
  }
  if (plan.empty()) plan = {{1, 10}, {15, 6}, {180, 2}};

  // Declared before the gateway and the records, so the folder is destroyed after them.
  velkora::testing::TempDir dir;
  const velkora::testing::Pki& pki = velkora::testing::TestPki();
  velkora::testing::WriteFile(dir / "certs/box.crt", pki.ca.cert_pem());
  velkora::testing::WriteFile(dir / "certs/app.crt", pki.app.cert_pem);
  velkora::testing::WriteFile(dir / "certs/app.key", pki.app.key_pem);
  const std::string socket = dir / "vlk-apis.socket";
  velkora::testing::GatewayProcess gateway(argv[1], socket, dir / "gateway");
  if (!gateway.Start()) {
    std::fprintf(stderr, "recovery: the stand-in gateway did not start\n");
    return 1;
  }
  // The order is CA certificate, private key, certificate, address: the key comes before its
  // certificate.
  const sdk::GatewayEndpoint endpoint{dir / "certs/box.crt", dir / "certs/app.key", dir / "certs/app.crt",
                                      "unix://" + socket};
  // The two records differ only in watch_socket, so a difference between their samples comes from
  // the watch.
  auto with = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s), endpoint, {.watch_socket = true});
  auto without = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s), endpoint, {.watch_socket = false});
  if (!with || !without) {
    std::fprintf(stderr, "recovery: cannot open the records\n");
    return 1;
  }
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  for (auto [outage, count] : plan) {
    std::vector<double> a, b;
    for (int n = 0; n < count; ++n) {
      gateway.Kill(SIGKILL);
      // A call made while a channel still holds the dead connection is sent
      // on it and fails: wait for both to notice first.
      for (sdk::APIGateway* record : {&*with, &*without}) {
        if (!sdk::WaitForConnectionStateChange(record->connection(), sdk::Context().WithTimeout(10s),
                                               sdk::ConnectionState::kReady)) {
          std::fprintf(stderr, "recovery: a channel did not notice the outage\n");
          return 1;
        }
      }
      // The time is taken on the waiting thread as its call returns, so the order of the get()
      // calls below does not distort it. A default time_point marks a failed call. The 600 s
      // deadline leaves room for the longest default outage of 180 s.
      auto wait = [](sdk::APIGateway& record) {
        return std::async(std::launch::async, [&record] {
          auto info = record.Box.QueryInfo(sdk::Context().WithTimeout(600s), {}, {sdk::WaitForReady()});
          if (!info) std::fprintf(stderr, "recovery: %s\n", info.error().ToString().c_str());
          return info ? Clock::now() : Clock::time_point();
        });
      };
      // Alternate which record asks first.
      std::future<Clock::time_point> fa, fb;
      if (n % 2 == 0) {
        fa = wait(*with);
        fb = wait(*without);
      } else {
        fb = wait(*without);
        fa = wait(*with);
      }
      // The calls are already waiting when the outage is slept through, so a longer outage also
      // means more time spent in reconnection backoff.
      std::this_thread::sleep_for(std::chrono::duration<double>(outage));
      if (!gateway.Start()) return 1;
      const auto listening = Clock::now();
      // Both results are collected before either is judged, so a pair is either complete or the
      // run ends.
      auto ta = fa.get(), tb = fb.get();
      if (ta == Clock::time_point() || tb == Clock::time_point()) {
        std::fprintf(stderr, "recovery: a waiting call failed\n");
        return 1;
      }
      a.push_back(std::chrono::duration<double>(ta - listening).count());
      b.push_back(std::chrono::duration<double>(tb - listening).count());
      std::printf("  outage %.0f s #%d: watch %.3f s, backoff only %.3f s\n", outage, n + 1, a.back(), b.back());
      std::fflush(stdout);
      std::this_thread::sleep_for(500ms);
    }
    // Percentile at 100 is the largest sample. With the two restarts of the default 180 s outage,
    // p50, p99 and max are the same value.
    std::printf("outage %.0f s, %d restarts: with the watch p50 %.3f p99 %.3f max %.3f s; "
                "without p50 %.3f p99 %.3f max %.3f s; load %s\n",
                outage, count, Percentile(a, 50), Percentile(a, 99), Percentile(a, 100), Percentile(b, 50),
                Percentile(b, 99), Percentile(b, 100), LoadAverage().c_str());
    std::fflush(stdout);
  }
  return 0;
}
