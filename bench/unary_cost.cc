// unary_cost: what one blocking unary call (Box.Shutdown) costs on one open
// gateway record, against the stand-in gateway in this process over mutual
// TLS on a Unix socket.
//
//   unary_cost rate THREADS SECONDS   calls from THREADS threads on the one
//                                     record for SECONDS; calls/s and the
//                                     process's CPU per call
//   unary_cost count CALLS            200 calls to warm up, then CALLS calls
//                                     from one thread inside MeasuredCalls,
//                                     for callgrind to count alone:
//     valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect='*MeasuredCalls*' unary_cost count 2000
//   (the instructions of the calling thread, divided by CALLS, are the
//   client's own cost per call; the gateway's threads are not counted).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/box.pb.h"
#include "bench/support.h"
#include "sdk/gateway.h"
#include "standin/standin.h"

namespace {

namespace sdk = velkora::sdk;
namespace common = velkora::apis::common;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "unary_cost: %s\n", why.c_str());
  std::exit(2);
}

using velkora::bench::CpuSeconds;

using Fixture = velkora::bench::StandinRecord;

void OneCall(sdk::APIGateway& gateway, const sdk::Context& ctx,
             const common::ShutdownRequest& request) {
  auto reply = gateway.Box.Shutdown(ctx, request);
  if (!reply) Fail(reply.error().ToString());
}

// 200 calls, outside MeasuredCalls.
void Warm(sdk::APIGateway& gateway) {
  const sdk::Context ctx;
  const common::ShutdownRequest request;
  for (int i = 0; i < 200; ++i) OneCall(gateway, ctx, request);
}

}  // namespace

// Out of line and with a name of its own, for callgrind's --toggle-collect.
[[gnu::noinline]] void MeasuredCalls(sdk::APIGateway& gateway, long calls) {
  const sdk::Context ctx;
  const common::ShutdownRequest request;
  for (long i = 0; i < calls; ++i) OneCall(gateway, ctx, request);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "count" && argc == 3) {
    Fixture f("unary_cost");
    Warm(*f.gateway);
    const long calls = std::atol(argv[2]);
    MeasuredCalls(*f.gateway, calls);
    std::printf("calls %ld\n", calls);
    return 0;
  }
  if (mode == "rate" && argc == 4) {
    Fixture f("unary_cost");
    const int threads = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    Warm(*f.gateway);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    const auto stop = t0 + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
    std::atomic<long> total{0};
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
          const sdk::Context ctx;
          const common::ShutdownRequest request;
          long n = 0;
          while (Clock::now() < stop) {
            OneCall(*f.gateway, ctx, request);
            ++n;
          }
          total += n;
        });
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double n = static_cast<double>(total.load());
    std::printf("calls/s %.0f cpu_us/call %.1f\n", n / wall, (CpuSeconds() - cpu0) * 1e6 / n);
    return 0;
  }
  Fail("usage: unary_cost rate THREADS SECONDS | count CALLS");
}
