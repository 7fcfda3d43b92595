// Measuring the case's own process, judging its samples, and the watchdog.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "soak.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count what is allocated; malloc statistics do
// not see them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
static double HeapInUse() { return static_cast<double>(__sanitizer_get_current_allocated_bytes()); }
#else
#include <malloc.h>
static double HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  // malloc serves large blocks with mmap and counts them in hblkhd, apart from uordblks, so a leak
  // of large buffers would not show without the second term.
  return static_cast<double>(m.uordblks + m.hblkhd);
}
#endif

namespace soak {

void Say(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer line to 2047 characters and a terminator, so an overlong message loses
  // its end.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  // Watchdog calls _Exit straight after Say, and that need not flush stdio, so a buffered line
  // could be lost. The flush also puts the supervisor's heading out before the case it starts
  // begins to write.
  std::fflush(stdout);
}

namespace {

int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Leaves out "." and "..", which readdir also returns.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

Usage Measure() {
  Usage u;
  u.heap = HeapInUse();
  long pages = 0, resident = 0;
  // The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10 MiB.
  // When the file cannot be opened or parsed, rss comes out as 0.
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.rss = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  u.fds = CountEntries("/proc/self/fd") - 1;  // less the one reading the folder
  // One entry per thread of the process, including those that Sampler and Watchdog start for
  // themselves.
  u.threads = CountEntries("/proc/self/task");
  return u;
}

// ---------------------------------------------------------------------------

bool Outcomes::Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
                     const char* what) {
  return Check(status, allowed, what, nullptr);
}

bool Outcomes::Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
                     const char* what, const char* message) {
  bool expected = status.ok() || std::find(allowed.begin(), allowed.end(), status.code()) != allowed.end();
  // A tolerated code with the wrong text still counts as unexpected. An OK status skips the
  // comparison.
  if (expected && message != nullptr && !status.ok() && status.message() != message) expected = false;
  long unexpected = 0;
  {
    std::lock_guard lock(mu_);
    ++counts_[status.code()];
    // The new total is copied while mu_ is held, so threads that fail together get different
    // numbers and the limit of five reports holds. Say then runs without the lock.
    if (!expected) unexpected = ++unexpected_;
  }
  if (!expected && unexpected <= 5) {
    Say("  unexpected outcome of %s: %s%s%s", what, status.ToString().c_str(),
        message ? " (expected the message \"" : "", message ? (std::string(message) + "\")").c_str() : "");
  }
  return expected;
}

// Shares unexpected_ with Check, so five reports is the limit for both together, and one fault
// makes ok() false for good.
void Outcomes::Fault(const std::string& what) {
  long unexpected;
  {
    std::lock_guard lock(mu_);
    unexpected = ++unexpected_;
  }
  if (unexpected <= 5) Say("  fault: %s", what.c_str());
}

bool Outcomes::ok() const {
  std::lock_guard lock(mu_);
  return unexpected_ == 0;
}

std::string Outcomes::Summary() const {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  bool first = true;
  for (const auto& [code, n] : counts_) {
    out << (first ? "" : ", ") << n << ' ' << sdk::StatusCodeName(code);
    first = false;
  }
  // Faults have no entry in counts_, so one fault and no checked status reads "none; 1
  // unexpected".
  if (first) out << "none";
  if (unexpected_ > 0) out << "; " << unexpected_ << " unexpected";
  return out.str();
}

// ---------------------------------------------------------------------------

Watchdog::Watchdog(std::string case_name, std::chrono::milliseconds limit)
    : name_(std::move(case_name)), limit_(limit) {
  // Started in the constructor body, when the members it reads are initialised. The thread holds
  // mu_ except while it waits, and compares beats_ with the last value seen; any change restarts
  // the clock.
  thread_ = std::thread([this] {
    long seen = beats_.load();
    auto last = Clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Without a predicate, a wake can come from the timeout, the destructor or nothing at all.
      // That does not matter, because beats, clock and stop_ are looked at afresh each time.
      cv_.wait_for(lock, 100ms);
      long now_beats = beats_.load();
      if (now_beats != seen) {
        seen = now_beats;
        last = Clock::now();
        continue;
      }
      // stop_ is tested again because the destructor may have set it during the wait, and a case
      // that is finishing must not be reported as hung. Holding mu_ also keeps Step from changing
      // step_ while it is printed.
      if (!stop_ && Clock::now() - last > limit_) {
        Say("FAIL %s: hung: no progress for %.0f s while %s", name_.c_str(),
            std::chrono::duration<double>(limit_).count(), step_.c_str());
        std::_Exit(3);
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Setting stop_ under mu_ keeps the notification from falling between the thread's test and
    // its wait. The lock must be released before the join, since the thread needs it to leave the
    // wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::Step(std::string what) {
  {
    std::lock_guard lock(mu_);
    step_ = std::move(what);
  }
  // A new step counts as progress, so the limit starts afresh for it.
  Beat();
}

// ---------------------------------------------------------------------------

void Samples::Add(double units) { samples_.push_back({units, Measure()}); }

namespace {

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  // For x = 0, 10, 20 and y = 100, 200, 300, den is 3 * 500 - 30 * 30 = 600 and the slope is (3 *
  // 8000 - 30 * 600) / 600 = 10. With every x equal den is 0, and the line is taken as flat.
  const double den = n * sxx - sx * sx;
  return den == 0 ? 0 : (n * sxy - sx * sy) / den;
}

}  // namespace

bool Samples::Judge(double warmup_units, double per, const char* unit, double bound) const {
  std::vector<Sample> after;
  for (const Sample& s : samples_) {
    if (s.units >= warmup_units) after.push_back(s);
  }
  if (after.size() < 3 || after.back().units <= after.front().units) {
    // A run this short (a slow sanitizer build, a loaded machine) says
    // nothing about growth; leaks at exit are the sanitizer's to report.
    Say("  too few samples after warm-up (%zu, %.0f %s) to judge growth", after.size(),
        after.empty() ? 0.0 : after.back().units - after.front().units, unit);
    return true;
  }
  std::vector<double> x, heap, rss;
  for (const Sample& s : after) {
    x.push_back(s.units);
    heap.push_back(s.usage.heap);
    rss.push_back(s.usage.rss);
  }
  const double span = after.back().units - after.front().units;
  const double heap_slope = Slope(x, heap);
  const double rss_slope = Slope(x, rss);
  // What allocator noise alone can look like over a short run: the
  // sanitizers count exactly, malloc's figure includes per-thread caches.
  const double heap_noise = kSanitized ? 256 * kKiB : 1 * kMiB;
  const double rss_noise = 4 * kMiB;
  // Either test is enough. At 50 bytes a unit, per 1000 and bound 10240, the rate of 50000 is too
  // steep; over a span of 10000 units the total of 500000 still fits in 1 MiB, but over 30000
  // units it does not.
  const bool heap_ok = heap_slope * per <= bound || heap_slope * span <= heap_noise;
  const bool rss_ok = kSanitized || rss_slope * per <= bound || rss_slope * span <= rss_noise;

  // A leaked fd or thread raises the floor of every later sample; those a case
  // holds for a moment (its own threads, a round's sockets) come and go, and
  // a loaded machine catches more of them. So the lowest of the first quarter
  // is compared with the lowest of the last.
  const std::size_t quarter = std::max<std::size_t>(1, after.size() / 4);
  // Both ranges hold at least one sample, because quarter is at least 1 and after has at least 3.
  // With 10 samples quarter is 2, so samples 0 and 1 are set against 8 and 9.
  auto min_of = [&](std::size_t from, std::size_t to, auto field) {
    int m = std::numeric_limits<int>::max();
    for (std::size_t i = from; i < to; ++i) m = std::min(m, field(after[i].usage));
    return m;
  };
  auto fds = [](const Usage& u) { return u.fds; };
  auto threads = [](const Usage& u) { return u.threads; };
  const int fds_early = min_of(0, quarter, fds), fds_late = min_of(after.size() - quarter, after.size(), fds);
  const int thr_early = min_of(0, quarter, threads),
            thr_late = min_of(after.size() - quarter, after.size(), threads);
  const bool fds_ok = fds_late <= fds_early + 2;
  const bool thr_ok = thr_late <= thr_early + 2;

  Say("  after warm-up (%.0f %s, %zu samples): heap %+.1f KiB%s, RSS %+.1f KiB%s per %.0f %s "
      "(bound %.0f KiB); heap %.1f -> %.1f MiB, RSS %.1f -> %.1f MiB; fds %d -> %d%s; "
      "threads %d -> %d%s",
      span, unit, after.size(), heap_slope * per / kKiB, heap_ok ? "" : " (TOO STEEP)",
      rss_slope * per / kKiB, kSanitized ? " (not judged: sanitizer)" : rss_ok ? "" : " (TOO STEEP)", per, unit,
      bound / kKiB,
      after.front().usage.heap / kMiB, after.back().usage.heap / kMiB, after.front().usage.rss / kMiB,
      after.back().usage.rss / kMiB, fds_early, fds_late, fds_ok ? "" : " (GROWING)", thr_early,
      thr_late, thr_ok ? "" : " (GROWING)");
  return heap_ok && rss_ok && fds_ok && thr_ok;
}

Sampler::Sampler(Samples& samples, const std::atomic<long>& units, std::chrono::milliseconds every)
    : samples_(samples), units_(units), every_(every) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Samples has no lock of its own, so nothing else may use samples_ until this Sampler is
      // destroyed. The first sample is taken at once, before any wait.
      samples_.Add(static_cast<double>(units_.load()));
      // The predicate lets the destructor end a long interval early and keeps a spurious wake from
      // adding a sample.
      cv_.wait_for(lock, every_, [this] { return stop_; });
    }
  });
}

Sampler::~Sampler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Taken after the join, when no other thread adds samples, so the last one has the final unit
  // count.
  samples_.Add(static_cast<double>(units_.load()));
}

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace soak
