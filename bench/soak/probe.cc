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
#include <string>
#include <thread>

#include "soak.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count what is allocated; malloc statistics do
// not see them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
static double HeapInUse() { return static_cast<double>(__sanitizer_get_current_allocated_bytes()); }
#else
#include <malloc.h>
// Blocks inside malloc's arenas are counted in uordblks; large blocks mapped on their own are
// counted in hblkhd, so both are added to see every live allocation.
static double HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}
#endif

namespace soak {

// Text beyond 2047 characters is cut off. The flush after each line matters to the watchdog, which
// ends the process with _Exit and so may leave buffered output unwritten.
void Say(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// Returns -1 if the folder cannot be opened. Skipping names that start with a dot drops "." and
// "..".
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

Usage Measure() {
  Usage u;
  // The heap is read first, so the buffers that fopen and opendir allocate below are not part of
  // the figure.
  u.heap = HeapInUse();
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is the resident size in pages, hence the page size factor below.
    // If it cannot be read, rss is reported as 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.rss = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
  u.fds = CountEntries("/proc/self/fd") - 1;  // less the one reading the folder
  u.threads = CountEntries("/proc/self/task");
  return u;
}

// ---------------------------------------------------------------------------

bool Outcomes::Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
                     const char* what) {
  return Check(status, allowed, what, nullptr);
}

// An OK status passes whatever the list holds; any other must have a listed code and, if message
// is given, exactly that text. A listed code with a different message is therefore still
// unexpected.
bool Outcomes::Check(const sdk::Status& status, std::initializer_list<sdk::StatusCode> allowed,
                     const char* what, const char* message) {
  bool expected = status.ok() || std::find(allowed.begin(), allowed.end(), status.code()) != allowed.end();
  if (expected && message != nullptr && !status.ok() && status.message() != message) expected = false;
  long unexpected = 0;
  {
    std::lock_guard lock(mu_);
    ++counts_[status.code()];
    // The new total is copied under the lock, so each failing thread gets its own number and can
    // print after releasing it. Only the first five are printed, a limit shared with Fault.
    if (!expected) unexpected = ++unexpected_;
  }
  if (!expected && unexpected <= 5) {
    Say("  unexpected outcome of %s: %s%s%s", what, status.ToString().c_str(),
        message ? " (expected the message \"" : "", message ? (std::string(message) + "\")").c_str() : "");
  }
  return expected;
}

// Counts as unexpected without touching counts_, so a run with one fault and no checked status is
// summarised as "none; 1 unexpected".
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
  if (first) out << "none";
  if (unexpected_ > 0) out << "; " << unexpected_ << " unexpected";
  return out.str();
}

// ---------------------------------------------------------------------------

Watchdog::Watchdog(std::string case_name, std::chrono::milliseconds limit)
    : name_(std::move(case_name)), limit_(limit) {
  thread_ = std::thread([this] {
    // Progress is any change in beats_, an atomic read without the mutex; the mutex covers stop_
    // and step_.
    long seen = beats_.load();
    auto last = Clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Waiting releases mu_, which lets Step and the destructor in. Early wake-ups do no harm,
      // since the time since the last beat decides.
      cv_.wait_for(lock, 100ms);
      long now_beats = beats_.load();
      if (now_beats != seen) {
        seen = now_beats;
        last = Clock::now();
        continue;
      }
      if (!stop_ && Clock::now() - last > limit_) {
        Say("FAIL %s: hung: no progress for %.0f s while %s", name_.c_str(),
            std::chrono::duration<double>(limit_).count(), step_.c_str());
        // Skips destructors and exit handlers, which could themselves block on whatever is hung.
        std::_Exit(3);
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// The name is changed before the beat, so a hang in the new step is reported under its own name
// and gets the full limit.
void Watchdog::Step(std::string what) {
  {
    std::lock_guard lock(mu_);
    step_ = std::move(what);
  }
  Beat();
}

// ---------------------------------------------------------------------------

void Samples::Add(double units) {
  samples_.push_back({units, Measure()});
  last_ = Clock::now();
}

// The first call takes a sample at once; later ones wait until the given time has passed since the
// last Add from either method.
void Samples::AddEvery(double units, std::chrono::milliseconds every) {
  if (samples_.empty() || Clock::now() - last_ >= every) Add(units);
}

// Compares the lowest usage in the first and last quarters of the samples after warm-up. The
// lowest is used because a passing spike lifts only some samples, while a leak lifts them all. A
// rise fails only if it exceeds both the noise allowance and the bound per so many units.
bool Samples::Judge(double warmup_units, double per, const char* unit, double bound) const {
  std::vector<Sample> after;
  for (const Sample& s : samples_) {
    if (s.units >= warmup_units) after.push_back(s);
  }
  if (after.size() < 4 || after.back().units <= after.front().units) {
    // A run this short (a slow sanitizer build, a loaded machine) says
    // nothing about growth; leaks at exit are the sanitizer's to report.
    Say("  too few samples after warm-up (%zu, %.0f %s) to judge growth", after.size(),
        after.empty() ? 0.0 : after.back().units - after.front().units, unit);
    return true;
  }
  // With 10 samples, quarter is 2 and late is 8, so samples 0-1 are set against 8-9.
  const std::size_t quarter = std::max<std::size_t>(1, after.size() / 4);
  const std::size_t late = after.size() - quarter;
  auto floor_of = [&](std::size_t from, std::size_t to, auto field) {
    double m = std::numeric_limits<double>::max();
    for (std::size_t i = from; i < to; ++i) m = std::min(m, static_cast<double>(field(after[i].usage)));
    return m;
  };
  auto peak_of = [&](auto field) {
    double m = 0;
    for (const Sample& s : after) m = std::max(m, static_cast<double>(field(s.usage)));
    return m;
  };
  // With early samples at 100 and 200 units and late ones at 900 and 1000, the means are 150 and
  // 950, so 800 units lie between.
  auto mean_units = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += after[i].units;
    return sum / static_cast<double>(to - from);
  };
  // The units done between the two quarters, taken at their middles.
  const double between = std::max(1.0, mean_units(late, after.size()) - mean_units(0, quarter));
  auto heap = [](const Usage& u) { return u.heap; };
  auto rss = [](const Usage& u) { return u.rss; };
  auto fds = [](const Usage& u) { return u.fds; };
  auto threads = [](const Usage& u) { return u.threads; };
  const double heap_early = floor_of(0, quarter, heap), heap_late = floor_of(late, after.size(), heap);
  const double rss_early = floor_of(0, quarter, rss), rss_late = floor_of(late, after.size(), rss);
  const double heap_rise = heap_late - heap_early, rss_rise = rss_late - rss_early;
  // What allocator noise alone can look like: the sanitizers count exactly,
  // malloc's figure includes per-thread caches.
  const double heap_noise = kSanitized ? 32 * kKiB : 1 * kMiB;
  const double rss_noise = 4 * kMiB;
  // A heap rise of 3 MiB over 6000 units, with per at 1000, is 512 KiB per 1000 units and passes
  // if the bound is at least that. A fall passes through the noise test.
  const bool heap_ok = heap_rise <= heap_noise || heap_rise / between * per <= bound;
  const bool rss_ok = kSanitized || rss_rise <= rss_noise || rss_rise / between * per <= bound;
  const int fds_early = static_cast<int>(floor_of(0, quarter, fds));
  const int fds_late = static_cast<int>(floor_of(late, after.size(), fds));
  const int thr_early = static_cast<int>(floor_of(0, quarter, threads));
  const int thr_late = static_cast<int>(floor_of(late, after.size(), threads));
  // Up to two more than the early floor is tolerated: 10 -> 12 passes, 10 -> 13 is measured again
  // below.
  bool fds_ok = fds_late <= fds_early + 2;
  bool thr_ok = thr_late <= thr_early + 2;
  // Kept apart from heap_ok so that the report still marks growth seen under load, while the
  // verdict uses the settled value.
  bool heap_settled = heap_ok;
  // The case's load has stopped: what only lagged behind it (connections the
  // platform is still closing, the platform's pool of event-engine threads,
  // which grows towards the core count on a loaded machine and shrinks when
  // idle) drains within seconds; a leak stays. So what looks grown is
  // measured again, for up to 5 s.
  std::string settled;
  // RSS is left out: a rise there neither starts the wait nor is forgiven by it.
  if (!(heap_ok && fds_ok && thr_ok)) {
    const auto start = Clock::now();
    for (;;) {
      const Usage now = Measure();
      // Each flag stays true once met, so heap, descriptors and threads may settle at different
      // readings. With the load stopped there is no rate to compare, so the heap must come back to
      // within the noise.
      heap_settled = heap_settled || now.heap - heap_early <= heap_noise;
      fds_ok = fds_ok || now.fds <= fds_early + 2;
      thr_ok = thr_ok || now.threads <= thr_early + 2;
      if ((heap_settled && fds_ok && thr_ok) || Clock::now() - start > std::chrono::seconds(5)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    settled = heap_settled && fds_ok && thr_ok
                  ? " (back to the early level within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - start).count()) + " ms once the load stopped)"
                  : " (and still so 5 s after the load stopped)";
  }

  Say("  after warm-up (%.0f %s, %zu samples), lowest of the first and last quarters: "
      "heap %.1f -> %.1f MiB (%+.1f KiB per %.0f %s; bound %.0f KiB, noise %.0f KiB)%s, peak %.1f MiB; "
      "RSS %.1f -> %.1f MiB%s; fds %d -> %d%s; threads %d -> %d%s%s",
      after.back().units - after.front().units, unit, after.size(), heap_early / kMiB, heap_late / kMiB,
      heap_rise / between * per / kKiB, per, unit, bound / kKiB, heap_noise / kKiB,
      heap_ok ? "" : " (GROWING)", peak_of(heap) / kMiB, rss_early / kMiB, rss_late / kMiB,
      kSanitized ? " (not judged: sanitizer)" : rss_ok ? "" : " (GROWING)", fds_early, fds_late,
      fds_ok ? "" : " (GROWING)", thr_early, thr_late, thr_ok ? "" : " (GROWING)", settled.c_str());
  return heap_settled && rss_ok && fds_ok && thr_ok;
}

// Holds references to both the samples and the counter, so they must outlive the sampler. The
// first sample is taken as soon as the thread runs.
Sampler::Sampler(Samples& samples, const std::atomic<long>& units, std::chrono::milliseconds every)
    : samples_(samples), units_(units), every_(every) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      samples_.Add(static_cast<double>(units_.load()));
      // The predicate lets the destructor end a long interval at once and keeps a spurious wake-up
      // from adding an extra sample.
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
  // Taken after the join because Samples::Add does no locking. It records the final unit count, so
  // the sampler should be destroyed before Judge is called.
  samples_.Add(static_cast<double>(units_.load()));
}

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace soak
