// The soak-and-fault suite: what every case shares. A case runs in a process
// of its own (so that a hang or a crash fails that case alone), against a
// stand-in gateway process it starts, and measures its own process as it goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway.h"

namespace soak {

namespace sdk = velkora::sdk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr double kKiB = 1024;
inline constexpr double kMiB = 1024 * 1024;

// Whether this program was built with a sanitizer: the heap is then counted
// by the sanitizer's allocator, and RSS says little (ASan's quarantine grows
// it on purpose).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Prints a line at once (the supervisor and the case share the terminal).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the process holds at one moment.
struct Usage {
  double heap = 0;  // bytes allocated and not freed
  double rss = 0;   // bytes resident
  int fds = 0;
  int threads = 0;
};
Usage Measure();

// ---------------------------------------------------------------------------
// Files and processes

struct Paths {
  std::string gateway;   // the standin-gateway binary
  std::string devcerts;  // the devcerts binary (used by the supervisor)
  std::string work;      // a folder of the run: certs/ and the sockets
  std::string certs() const { return work + "/certs"; }
};

// A stand-in gateway process with mutual TLS on a Unix socket; its answers
// are the standin-gateway options given. Killed (SIGKILL) when destroyed.
class GatewayProcess {
 public:
  GatewayProcess(const Paths& paths, std::string socket, std::vector<std::string> answers);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts the process on the socket (removing a socket file left by a
  // killed one) and returns once it listens; false after 30 s.
  bool Start();
  // Kills it by its process id with signal and waits for it to exit.
  void Kill(int signal);
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  // The target a record dials: unix:///path.
  std::string target() const { return "unix://" + socket_; }

 private:
  const Paths& paths_;
  std::string socket_;
  std::vector<std::string> answers_;
  pid_t pid_ = -1;
};

// A gateway that accepts connections and never says a word.
class SilentGateway {
 public:
  explicit SilentGateway(std::string socket);
  ~SilentGateway();
  SilentGateway(const SilentGateway&) = delete;
  SilentGateway& operator=(const SilentGateway&) = delete;
  bool listening() const { return fd_ >= 0; }
  int accepted() const { return accepted_.load(); }

 private:
  std::string socket_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The endpoint of a record to gateway (certificates of the run).
sdk::GatewayEndpoint Endpoint(const Paths& paths, const std::string& target);

// ---------------------------------------------------------------------------
// A case as it runs

// Counts outcomes by status and reports those a case does not expect.
class Outcomes {
 public:
  // Records status; false (and the status is reported, the first few times)
  // when it is neither OK nor one of allowed, or when its message is not the
  // one the library documents for that code.
  bool Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
             const char* what);
  bool Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
             const char* what, const char* message);
  // Reports a fault that is not a status.
  void Fault(const std::string& what);
  bool ok() const;
  // "412 OK, 3 Unavailable".
  std::string Summary() const;

 private:
  mutable std::mutex mu_;
  std::map<sdk::StatusCode, long> counts_;
  long unexpected_ = 0;
};

// Fails the case, from a thread of its own, when it stops making progress:
// prints what was under way and ends the process with status 3 (the case
// process holds no state worth keeping at that point, and its hung threads
// could not be joined).
class Watchdog {
 public:
  Watchdog(std::string case_name, std::chrono::milliseconds limit);
  ~Watchdog();
  // One more unit of progress.
  void Beat() { beats_.fetch_add(1, std::memory_order_relaxed); }
  // What the case is doing now, for the message if it hangs there.
  void Step(std::string what);

 private:
  std::string name_;
  std::chrono::milliseconds limit_;
  std::atomic<long> beats_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string step_;
  std::thread thread_;
};

// The samples of one case: units done (calls, streams, ...) against what the
// process holds; judged once warm-up is over.
class Samples {
 public:
  void Add(double units);
  // Adds a sample once `every` has passed since the last: for a case that
  // samples at the quiet point of each round (its threads joined, its record
  // gone), so that what a round holds only while it runs is never counted.
  void AddEvery(double units, std::chrono::milliseconds every);
  // Whether the process held on to anything, judged by floors: a leak raises
  // every later sample, while what is held for a moment (a round's threads
  // and sockets, a backlog, the platform's passing bursts) raises only some.
  // So the lowest of the first quarter after warm-up is compared with the
  // lowest of the last quarter: heap (and, without sanitizers, RSS) may rise
  // between them by less than the noise allowance, or by no more than bound
  // bytes per `per` units done between the two quarters; fds and threads by
  // no more than two. Prints the figures.
  bool Judge(double warmup_units, double per, const char* unit, double bound) const;
  std::size_t size() const { return samples_.size(); }

 private:
  struct Sample {
    double units;
    Usage usage;
  };
  std::vector<Sample> samples_;
  Clock::time_point last_{};
};

// Samples every interval on a thread of its own while the case runs.
class Sampler {
 public:
  Sampler(Samples& samples, const std::atomic<long>& units, std::chrono::milliseconds every);
  ~Sampler();

 private:
  Samples& samples_;
  const std::atomic<long>& units_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

struct CaseArgs {
  Paths paths;
  double seconds = 10;
  // The restarts case: how long the gateway stays away (0: 0.1 to 2 s).
  std::chrono::milliseconds outage{0};
};

// A case: true when it met its criterion.
using CaseFn = bool (*)(const CaseArgs&);

struct CaseInfo {
  const char* name;
  const char* what;       // what it does and its criterion
  bool threaded;          // runs under ThreadSanitizer too
  double weight;          // its share of the run's time
  CaseFn run;
};
const std::vector<CaseInfo>& Cases();

// Sleeps for d unless stop is set first.
void SleepFor(std::chrono::milliseconds d);

}  // namespace soak
