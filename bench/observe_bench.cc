// The CPU cost of the statistics and of the call trace, paired in one run:
// three gateway records in one process, built with VLK_STATS=off (A), with
// the defaults (B: statistics on, trace off) and with VLK_TRACE=rpc (C, the
// lines formatted and written to /dev/null), take turns A B C A B C ... on
// the same stand-in gateway (a child process, mutual TLS on a Unix socket),
// so that the machine's load falls on all three alike. Two loads: blocking
// unary calls from one thread, and 64 calls in flight through the
// non-blocking API. CPU time is this process's (user + system, all threads):
// the gateway's own work is in the child and not counted.
//   observe_bench [CALLS_PER_TURN] [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/box.pb.h"
#include "bench/support.h"
#include "sdk/gateway.h"
#include "sdk/observe/call_observation.h"
#include "sdk/observe/observer.h"
#include "sdk/observe.h"
#include "standin/standin.h"

namespace {

namespace sdk = velkora::sdk;

using velkora::bench::CpuSeconds;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "observe_bench: %s\n", what.c_str());
  std::exit(1);
}

void Blocking(sdk::APIGateway& gateway, int calls) {
  const sdk::Context ctx;
  const velkora::apis::common::ShutdownRequest request;
  for (int i = 0; i < calls; ++i) {
    if (!gateway.Box.Shutdown(ctx, request)) Die("a call failed");
  }
}

// 64 calls in flight: each completion starts the next until `calls` ran.
void InFlight(sdk::APIGateway& gateway, int calls) {
  struct State {
    sdk::APIGateway* gateway;
    std::atomic<int> to_start;
    std::atomic<int> done{0};
    int total;
    std::mutex mu;
    std::condition_variable finished;
    void StartOne() {
      if (to_start.fetch_sub(1) <= 0) return;
      gateway->Box.AsyncShutdown(sdk::Context(), {}, [this](auto outcome) {
        if (!outcome) Die("a call failed: " + outcome.error().ToString());
        StartOne();
        if (done.fetch_add(1) + 1 == total) {
          std::lock_guard lock(mu);
          finished.notify_all();
        }
      });
    }
  } state{&gateway, calls, 0, calls, {}, {}};
  for (int i = 0; i < 64; ++i) state.StartOne();
  std::unique_lock lock(state.mu);
  state.finished.wait(lock, [&] { return state.done.load() == state.total; });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const std::string dir =
      std::filesystem::temp_directory_path() / ("vlk-observe-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string err;
  velkora::standin::Options options = velkora::bench::DevStandinOptions(dir, &err);
  if (!err.empty()) Die("cannot write certificates: " + err);

  // The gateway in a child, forked before this process starts any gRPC.
  const pid_t child = fork();
  if (child == 0) {
    options.keep_calls = false;
    auto started = velkora::standin::Gateway::Start(std::move(options));
    if (!started) _exit(1);
    pause();
    _exit(0);
  }

  velkora::bench::UseDevGateway(dir);
  unsetenv("VLK_TRACE");
  unsetenv("VLKAPP_API_GATEWAY_ADDRESS");
  auto build = [&](const char* stats, const char* trace) {
    if (stats) setenv("VLK_STATS", stats, 1); else unsetenv("VLK_STATS");
    if (trace) setenv("VLK_TRACE", trace, 1); else unsetenv("VLK_TRACE");
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
    if (!gateway) Die("cannot reach the gateway: " + gateway.error().ToString());
    return std::move(*gateway);
  };
  std::vector<sdk::APIGateway> gateways;
  gateways.push_back(build("off", nullptr));
  gateways.push_back(build(nullptr, nullptr));
  gateways.push_back(build(nullptr, "rpc"));
  const int devnull = open("/dev/null", O_WRONLY);
  sdk::SetLogSink([devnull](const sdk::LogRecord& record) {
    std::string line = sdk::FormatLogRecord(record) + "\n";
    if (write(devnull, line.data(), line.size()) < 0) Die("cannot write to /dev/null");
  });
  const char* names[] = {"A statistics off", "B statistics on", "C statistics + rpc trace"};

  std::printf("load average before: %s\n", LoadAverage().c_str());
  struct Load {
    const char* name;
    void (*run)(sdk::APIGateway&, int);
  };
  for (const Load& load : {Load{"1 thread, blocking", Blocking}, Load{"64 in flight, async", InFlight}}) {
    for (auto& g : gateways) load.run(g, calls / 4);  // warm-up
    std::vector<double> cpu[3];
    for (int r = 0; r < rounds; ++r) {
      for (int v = 0; v < 3; ++v) {
        const double before = CpuSeconds();
        load.run(gateways[v], calls);
        cpu[v].push_back((CpuSeconds() - before) / calls * 1e6);
      }
    }
    std::printf("%s: CPU us per call, median of %d turns of %d calls\n", load.name, rounds, calls);
    for (int v = 0; v < 3; ++v) std::printf("  %-26s %8.2f\n", names[v], Median(cpu[v]));
    std::vector<double> b_over_a, c_over_a;
    for (int r = 0; r < rounds; ++r) {
      b_over_a.push_back(cpu[1][r] / cpu[0][r]);
      c_over_a.push_back(cpu[2][r] / cpu[0][r]);
    }
    std::printf("  B/A %.4f (median of per-round ratios; min %.4f max %.4f)\n", Median(b_over_a),
                *std::min_element(b_over_a.begin(), b_over_a.end()),
                *std::max_element(b_over_a.begin(), b_over_a.end()));
    std::printf("  C/A %.4f (min %.4f max %.4f)\n", Median(c_over_a),
                *std::min_element(c_over_a.begin(), c_over_a.end()),
                *std::max_element(c_over_a.begin(), c_over_a.end()));
  }
  // What the statistics add to one call, alone: the observation a call's
  // guard makes (start, a message each way, the outcome) with the trace off.
  {
    namespace in = sdk::internal;
    in::Observer observer(in::TraceConfig{});
    const in::CallInfo info{"/velkora.apis.common.BoxService/Shutdown"};
    constexpr int kTimes = 2000000;
    const double before = CpuSeconds();
    for (int i = 0; i < kTimes; ++i) {
      in::CallObservation observation(&observer, info);
      observation.Sent(nullptr, 10);
      observation.Received(nullptr, 20);
      observation.Finish(sdk::Status());
    }
    std::printf("statistics of one call alone: %.1f ns CPU\n",
                (CpuSeconds() - before) / kTimes * 1e9);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());

  for (auto& g : gateways) (void)g.Close();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
