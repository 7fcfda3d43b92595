// Cost of calls on an open channel against the stand-in gateway over mutual
// TLS on a Unix socket: one unary call (from 1 and 8 threads) and reading a
// long server stream.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>

#include "common/message.pb.h"
#include "sdk/gateway.h"
#include "standin/standin.h"
#include "bench/support.h"

namespace {

namespace sdk = velkora::sdk;
namespace common = velkora::apis::common;

// Dividing an iteration over this many messages makes the cost of opening the stream a small
// share. At 200 content bytes each, one full stream carries over 2 MB.
constexpr int kStreamMessages = 10000;

// One stand-in gateway, its stream of kStreamMessages messages, and one open
// gateway record for the whole run.
using Fixture = velkora::bench::StandinRecord;

Fixture& Shared() {
  static Fixture fixture("calls-bench", [](velkora::standin::Options& options) {
    common::Msg msg;
    msg.set_id(42);
    msg.set_title("a message of a stream");
    msg.set_content(std::string(200, 'c'));
    options.answers["/velkora.apis.common.MessageService/LatestMessage"].replies =
        std::vector<std::string>(kStreamMessages, msg.SerializeAsString());
  });
  return fixture;
}

// With 8 threads, each runs this function with its own context and request, but all share the one
// gateway record.
void BM_UnaryCall(benchmark::State& state) {
  Fixture& f = Shared();
  const sdk::Context ctx;
  common::ShutdownRequest request;
  for (auto _ : state) {
    auto result = f.gateway->Box.Shutdown(ctx, request);
    if (!result) state.SkipWithError(result.error().ToString().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Blocking calls mostly wait, so rates are taken from wall time, not from the CPU time of the
// calling threads.
BENCHMARK(BM_UnaryCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadStream(benchmark::State& state) {
  Fixture& f = Shared();
  int64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    auto reader = f.gateway->Message.LatestMessage(sdk::Context(), {});
    if (!reader) {
      state.SkipWithError(reader.error().ToString().c_str());
      break;
    }
    for (;;) {
      auto got = reader->Recv();
      if (!got || !got->has_value()) break;
      ++messages;
      bytes += static_cast<int64_t>((*got)->ByteSizeLong());
    }
  }
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
