// throughput: calls on one open gateway record against a running gateway, the
// counterpart of bench/refclient (same calls, same output), for bench/run.sh.
//
//   throughput unary THREADS SECONDS   Box.Shutdown from THREADS threads; calls/s
//   throughput stream SECONDS [WARM]   Message.LatestMessage to its end, again
//                                      and again; MB/s. With WARM > 0, the
//                                      process first makes unary calls from
//                                      WARM threads for a second, as a
//                                      long-lived program would have before.
//   throughput stream-async SECONDS [WARM]
//                                      the same read with the non-blocking
//                                      API, each message asked for from the
//                                      completion of the one before
//   throughput async N SECONDS [asio|asio-completion]
//                                      Box.AsyncShutdown with N calls in
//                                      flight on one record, each completion
//                                      starting the next call; with asio, N
//                                      coroutines on one io_context thread;
//                                      with asio-completion, N coroutines on
//                                      sdk::CompletionExecutor(); calls/s
//   throughput streams N SECONDS       opens N LatestMessage streams that the
//                                      gateway holds open, reads the first
//                                      message of each, holds them for
//                                      SECONDS; threads and peak RSS
//   throughput reply FILE BYTES        writes one encoded Msg of about BYTES
//                                      bytes, for the gateway to stream
//
// The gateway is reached as poweroff reaches it: the certificate paths and the
// socket from the environment (VLK_BENCH_CERTS, VLK_BENCH_SOCKET), or a
// plaintext target in VLKAPP_API_GATEWAY_ADDRESS.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/message.pb.h"
#include "sdk/gateway.h"

#if VLK_BENCH_ASIO
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "sdk/asio.h"
#endif

namespace {

namespace sdk = velkora::sdk;
namespace common = velkora::apis::common;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "throughput: %s\n", why.c_str());
  std::exit(2);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

Clock::time_point Deadline(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The wall and CPU time of a measured part, from construction to a Print.
class Meter {
 public:
  void PrintCalls(long calls) const {
    const double n = static_cast<double>(calls);
    std::printf("calls/s %.0f cpu_us/call %.1f\n", n / Wall(), Cpu() * 1e6 / n);
  }
  void PrintBytes(double bytes, long messages) const {
    const double mb = bytes / 1e6;
    std::printf("MB/s %.1f cpu_us/MB %.0f messages %ld\n", mb / Wall(), Cpu() * 1e6 / mb, messages);
  }

 private:
  double Wall() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  double Cpu() const { return CpuSeconds() - cpu0_; }

  const double cpu0_ = CpuSeconds();
  const Clock::time_point t0_ = Clock::now();
};

sdk::APIGateway Open() {
  if (const char* certs = std::getenv("VLK_BENCH_CERTS")) {
    sdk::CAPath = std::string(certs) + "/box.crt";
    sdk::APPCertPath = std::string(certs) + "/app.crt";
    sdk::APPKeyPath = std::string(certs) + "/app.key";
  }
  if (const char* socket = std::getenv("VLK_BENCH_SOCKET")) {
    sdk::RuntimeSocketPath = std::string("unix://") + socket;
  }
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
  if (!gateway) Fail(gateway.error().ToString());
  return std::move(*gateway);
}

// Box.Shutdown from `threads` threads for `seconds`; the number of calls, or
// -1 after a failure (reported on stderr).
long CallFromThreads(sdk::APIGateway& gateway, int threads, double seconds) {
  const auto stop = Deadline(seconds);
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      const sdk::Context ctx;
      const common::ShutdownRequest request;
      long n = 0;
      while (Clock::now() < stop) {
        auto reply = gateway.Box.Shutdown(ctx, request);
        if (!reply) {
          std::fprintf(stderr, "throughput: %s\n", reply.error().ToString().c_str());
          failed = true;
          break;
        }
        ++n;
      }
      calls += n;
    });
  }
  workers.clear();
  return failed ? -1 : calls.load();
}

int Unary(int threads, double seconds) {
  sdk::APIGateway gateway = Open();
  const Meter meter;
  const long calls = CallFromThreads(gateway, threads, seconds);
  if (calls < 0) return 2;
  meter.PrintCalls(calls);
  return 0;
}

// Reads streams to their end, one after the other, for `seconds` (after
// `warm_threads` threads made unary calls for a second, when there are any);
// read_one(gateway, messages, bytes) reads one and adds to the counts.
template <class ReadOne>
int ReadStreams(double seconds, int warm_threads, ReadOne read_one) {
  sdk::APIGateway gateway = Open();
  if (warm_threads > 0 && CallFromThreads(gateway, warm_threads, 1) < 0) return 2;
  const auto stop = Deadline(seconds);
  long messages = 0;
  double bytes = 0;
  const Meter meter;
  while (Clock::now() < stop) read_one(gateway, messages, bytes);
  meter.PrintBytes(bytes, messages);
  return 0;
}

int Stream(double seconds, int warm_threads) {
  return ReadStreams(seconds, warm_threads, [](sdk::APIGateway& gateway, long& messages, double& bytes) {
    auto reader = gateway.Message.LatestMessage(sdk::Context(), {});
    if (!reader) Fail(reader.error().ToString());
    for (;;) {
      auto got = reader->Recv();
      if (!got) Fail(got.error().ToString());
      if (!got->has_value()) break;
      ++messages;
      bytes += static_cast<double>((*got)->ByteSizeLong());
    }
  });
}

// Reads one stream to its end through the non-blocking API: each completion
// counts its message and asks for the next.
struct AsyncStreamRead : std::enable_shared_from_this<AsyncStreamRead> {
  using Reader = common::MessageService_LatestMessageAsyncReader;
  std::optional<Reader> reader;
  long messages = 0;
  double bytes = 0;
  std::promise<void> ended;

  void Next() {
    reader->Recv([self = shared_from_this()](sdk::StatusOr<std::optional<common::Msg>> msg) {
      if (!msg) Fail(msg.error().ToString());
      if (!*msg) return self->ended.set_value();
      ++self->messages;
      self->bytes += static_cast<double>((*msg)->ByteSizeLong());
      self->Next();
    });
  }
};

int StreamAsync(double seconds, int warm_threads) {
  return ReadStreams(seconds, warm_threads, [](sdk::APIGateway& gateway, long& messages, double& bytes) {
    auto read = std::make_shared<AsyncStreamRead>();
    std::future<void> ended = read->ended.get_future();
    gateway.Message.AsyncLatestMessage(sdk::Context(), {}, [read](auto reader) {
      if (!reader) Fail(reader.error().ToString());
      read->reader.emplace(std::move(*reader));
      read->Next();
    });
    ended.wait();
    messages += read->messages;
    bytes += read->bytes;
  });
}

// Counts down to zero and lets a thread wait for it.
class Countdown {
 public:
  explicit Countdown(long n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long left_;
};

// One of the calls in flight: each completion counts the call and starts the
// next, until the time is up.
struct CallLoop {
  sdk::APIGateway* gateway;
  Clock::time_point stop;
  std::atomic<long>* calls;
  Countdown* running;

  void Next() const {
    gateway->Box.AsyncShutdown(sdk::Context(), {}, [loop = *this](sdk::StatusOr<google::protobuf::Empty> r) {
      if (!r) Fail(r.error().ToString());
      loop.calls->fetch_add(1, std::memory_order_relaxed);
      if (Clock::now() < loop.stop) {
        loop.Next();
      } else {
        loop.running->Done();
      }
    });
  }
};

#if VLK_BENCH_ASIO
asio::awaitable<void> CallInCoroutine(sdk::APIGateway& gateway, Clock::time_point stop, long& calls) {
  while (Clock::now() < stop) {
    auto r = co_await gateway.Box.AsyncShutdown(sdk::Context(), {}, asio::use_awaitable);
    if (!r) Fail(r.error().ToString());
    ++calls;  // every coroutine runs on the one thread of io
  }
}

// The same on the completion executor, whose coroutines may run on any of
// the completion threads.
asio::awaitable<void> CallOnCompletionThread(sdk::APIGateway& gateway, Clock::time_point stop,
                                             std::atomic<long>& calls) {
  while (Clock::now() < stop) {
    auto r = co_await gateway.Box.AsyncShutdown(sdk::Context(), {}, asio::use_awaitable);
    if (!r) Fail(r.error().ToString());
    calls.fetch_add(1, std::memory_order_relaxed);
  }
}
#endif

enum class Driver { kCallbacks, kAsio, kAsioCompletion };

int Async(int in_flight, double seconds, Driver driver) {
  sdk::APIGateway gateway = Open();
  const auto stop = Deadline(seconds);
  long calls = 0;
  const Meter meter;
  if (driver == Driver::kAsio) {
#if VLK_BENCH_ASIO
    asio::io_context io;
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(io, CallInCoroutine(gateway, stop, calls), asio::detached);
    }
    io.run();
#else
    Fail("built without Asio");
#endif
  } else if (driver == Driver::kAsioCompletion) {
#if VLK_BENCH_ASIO
    std::atomic<long> counted{0};
    Countdown running(in_flight);
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(sdk::CompletionExecutor(), CallOnCompletionThread(gateway, stop, counted),
                     [&running](const std::exception_ptr&) { running.Done(); });
    }
    running.Wait();
    calls = counted;
#else
    Fail("built without Asio");
#endif
  } else {
    std::atomic<long> counted{0};
    Countdown running(in_flight);
    for (int i = 0; i < in_flight; ++i) CallLoop{&gateway, stop, &counted, &running}.Next();
    running.Wait();
    calls = counted;
  }
  meter.PrintCalls(calls);
  return 0;
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int Streams(int n, double seconds) {
  using Reader = common::MessageService_LatestMessageAsyncReader;
  sdk::APIGateway gateway = Open();
  std::mutex mu;
  std::vector<std::optional<Reader>> readers(static_cast<size_t>(n));
  Countdown first(n);
  const sdk::CallOptions hold = {sdk::WithMetadata("vlk-bench-hold", "1")};
  for (int i = 0; i < n; ++i) {
    gateway.Message.AsyncLatestMessage(
        sdk::Context(), {},
        [&, i](sdk::StatusOr<Reader> reader) {
          if (!reader) Fail(reader.error().ToString());
          std::lock_guard lock(mu);
          auto& kept = readers[static_cast<size_t>(i)];
          kept.emplace(std::move(*reader));
          kept->Recv([&](sdk::StatusOr<std::optional<common::Msg>> msg) {
            if (!msg || !*msg) Fail("a held stream ended: " + (msg ? "OK" : msg.error().ToString()));
            first.Done();
          });
        },
        hold);
  }
  first.Wait();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int threads = Threads();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  {
    std::lock_guard lock(mu);
    readers.clear();
  }
  std::printf("streams %d threads %d peak_rss_kib %ld\n", n, threads, ru.ru_maxrss);
  return 0;
}

int Reply(const char* path, long size) {
  common::Msg msg;
  msg.set_id(42);
  msg.set_title("a message of a stream");
  msg.set_content(std::string(static_cast<size_t>(size) - 40, 'c'));
  std::ofstream out(path, std::ios::binary);
  out << msg.SerializeAsString();
  return out.good() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "unary" && argc == 4) return Unary(std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "stream" && (argc == 3 || argc == 4)) {
    return Stream(std::atof(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  }
  if (mode == "stream-async" && (argc == 3 || argc == 4)) {
    return StreamAsync(std::atof(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  }
  if (mode == "async" && argc == 4) {
    return Async(std::atoi(argv[2]), std::atof(argv[3]), Driver::kCallbacks);
  }
  if (mode == "async" && argc == 5 && (std::string(argv[4]) == "asio" ||
                                       std::string(argv[4]) == "asio-completion")) {
    return Async(std::atoi(argv[2]), std::atof(argv[3]),
                 std::string(argv[4]) == "asio" ? Driver::kAsio : Driver::kAsioCompletion);
  }
  if (mode == "streams" && argc == 4) return Streams(std::atoi(argv[2]), std::atof(argv[3]));
  if (mode == "reply" && argc == 4) return Reply(argv[2], std::atol(argv[3]));
  Fail("usage: throughput unary THREADS SECONDS | stream SECONDS [WARM] | stream-async SECONDS [WARM] | "
       "async N SECONDS [asio|asio-completion] | streams N SECONDS | reply FILE BYTES");
}
