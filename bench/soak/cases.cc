// The soak cases. Each states its criterion in Cases() below, runs for the
// time it is given, and reports what it did, the outcomes by status and its
// growth after warm-up.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>

#include "common/message.pb.h"
#include "follow_messages.h"
#include "soak.h"

namespace soak {
namespace {

namespace common = velkora::apis::common;
using Code = sdk::StatusCode;

constexpr const char* kLatestMessage = "/velkora.apis.common.MessageService/LatestMessage";
constexpr const char* kDeviceChanged = "/velkora.apis.common.PeripheralDeviceService/DeviceChanged";
constexpr const char* kGetTimeZone = "/velkora.apis.common.BoxService/GetTimeZone";

// The messages the library itself writes for the errors it makes.
constexpr const char* kClosed = "connection closed";
// Compared with the text of the errors the calls return, so a change of wording in the library
// makes the cases fail.
constexpr const char* kCanceled = "context canceled";
constexpr const char* kClosing = "connection is closing";

// Sanitizers slow everything several times over: waits that bound an
// operation grow with them.
constexpr auto kSlack = kSanitized ? 2000ms : 100ms;
// The time most cases give their Watchdog to go without progress; cancel-storm passes a limit of
// its own.
constexpr auto kHang = kSanitized ? 60s : 30s;

// Reduces a result to its status, dropping the value, so that calls, streams and Close can all go
// through Outcomes::Check.
template <class T>
sdk::Status StatusOf(const sdk::StatusOr<T>& r) {
  return r ? sdk::Status() : r.error();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value that `percent` in 100 of the sorted values do not exceed (100:
// the largest); 0 when there are none.
double Percentile(const std::vector<double>& sorted, std::size_t percent) {
  // The index is n * percent / 100, held to the last element. Ten values give index 5 for 50 and
  // index 9 for 99; for 100 the index 10 is clamped to 9. Up to 100 values, percentile 99 is
  // simply the largest. The input must be sorted already, since nothing here checks it.
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)];
}

// Each case uses its own socket name, so cases sharing a work folder do not meet on one socket.
// The whole path must fit the short limit the platform sets for Unix socket addresses.
std::string SocketFor(const CaseArgs& a, const char* name) { return a.paths.work + "/" + name + ".sock"; }

// A failure is recorded as a fault before nullopt is returned, so a caller may simply move on to
// its next round and the case still fails.
std::optional<sdk::APIGateway> Open(const CaseArgs& a, const std::string& target, Outcomes& out) {
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(30s), Endpoint(a.paths, target));
  if (!gateway) {
    out.Fault("cannot open a record: " + gateway.error().ToString());
    return std::nullopt;
  }
  return std::move(*gateway);
}

// Runs the case's loop for its time, with warm-up: returns the units done at
// the end of warm-up.
struct Timing {
  // Warm-up is a fifth of the run but at least 1 s: a run of 60 s warms up for 12 s, one of 3 s
  // for 1 s rather than 0.6 s.
  explicit Timing(const CaseArgs& a)
      : start(Clock::now()),
        warm_end(start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(std::max(1.0, a.seconds * 0.2)))),
        end(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds))) {}
  bool warming() const { return Clock::now() < warm_end; }
  bool running() const { return Clock::now() < end; }
  // Waits to the end of warm-up and returns units then, then to the end.
  long WaitOut(const std::atomic<long>& units) const {
    // Both sleeps aim at fixed points in time, so a late wake-up from the first does not lengthen
    // the run.
    std::this_thread::sleep_until(warm_end);
    long at_warm_end = units.load();
    std::this_thread::sleep_until(end);
    return at_warm_end;
  }
  // start must stay first: members are initialised in declaration order, and the other two are
  // computed from it.
  Clock::time_point start, warm_end, end;
};

// A case passes only when there were no unexpected outcomes and its growth stayed within bounds;
// either alone fails it. The result is returned as well as printed.
bool Report(const char* name, const Outcomes& out, bool flat, const std::string& did) {
  Say("  %s", did.c_str());
  Say("  outcomes: %s", out.Summary().c_str());
  const bool pass = out.ok() && flat;
  Say("%s %s", pass ? "PASS" : "FAIL", name);
  return pass;
}

// 500 calls in 2 s print as "500 calls in 2.0 s (250/s)". The floor of 1e-9 s keeps the division
// defined for a zero duration.
std::string Rate(long n, const char* unit, Clock::duration d) {
  char line[160];
  std::snprintf(line, sizeof line, "%ld %s in %.1f s (%.0f/s)", n, unit, Seconds(d),
                static_cast<double>(n) / std::max(1e-9, Seconds(d)));
  return line;
}

// ---------------------------------------------------------------------------

bool UnaryCalls(const CaseArgs& a) {
  // Four threads share one record and call without pause, while the main thread only keeps the
  // time. The gateway is declared first, so it outlives the record that talks to it.
  GatewayProcess gateway(a.paths, SocketFor(a, "unary"), {});
  if (!gateway.Start()) return false;
  Outcomes out;
  auto record = Open(a, gateway.target(), out);
  if (!record) return false;
  Watchdog dog("unary", kHang);
  dog.Step("calling Box.QueryInfo from 4 threads");
  Samples samples;
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  Timing timing(a);
  long warm_calls = 0;
  {
    // Declared before the threads, so it is destroyed after they have been joined and samples for
    // as long as calls are made.
    Sampler sampler(samples, calls, 200ms);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        const sdk::Context parent;
        for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          // Every other call under a child context of its own, as a request
          // handler makes one per request.
          auto info = i % 2 ? record->Box.QueryInfo(parent.WithTimeout(5s), {})
                            : record->Box.QueryInfo(parent, {});
          out.Check(StatusOf(info), {}, "Box.QueryInfo");
          calls.fetch_add(1, std::memory_order_relaxed);
          dog.Beat();
        }
      });
    }
    // Blocks until the end of the run, and returns how many calls had been made when warm-up
    // ended. Judge uses that as the point after which growth counts.
    warm_calls = timing.WaitOut(calls);
    // The vector's destructor joins the threads at the closing brace, so this must be set before
    // it. Close below then finds no call still running.
    stop = true;
  }
  out.Check(record->Close(), {}, "Close");
  // Allows 1 MiB for each 100,000 calls made after warm-up. The rate printed below covers all
  // calls, warm-up included.
  bool flat = samples.Judge(static_cast<double>(warm_calls), 100000, "calls", 1 * kMiB);
  return Report("unary", out, flat, Rate(calls, "calls", Clock::now() - timing.start));
}

// ---------------------------------------------------------------------------

bool StreamChurn(const CaseArgs& a) {
  GatewayProcess gateway(a.paths, SocketFor(a, "streams"),
                         {"--method", kLatestMessage, "--reply-hex", "08011a0141", "--reply-hex",
                          "08021a0142", "--reply-hex", "08031a0143"});
  if (!gateway.Start()) return false;
  Outcomes out;
  auto record = Open(a, gateway.target(), out);
  if (!record) return false;
  Watchdog dog("streams", kHang);
  dog.Step("reading Message.LatestMessage to its end");
  Samples samples;
  std::atomic<long> streams{0};
  Timing timing(a);
  long warm_streams = -1;
  {
    Sampler sampler(samples, streams, 200ms);
    while (timing.running()) {
      if (warm_streams < 0 && !timing.warming()) warm_streams = streams.load();
      auto reader = record->Message.LatestMessage(sdk::Context(), {});
      if (!out.Check(StatusOf(reader), {}, "opening Message.LatestMessage")) continue;
      // Three messages, ids 1 to 3, then the end of the stream.
      long expect_id = 1;
      for (;;) {
        auto msg = reader->Recv();
        if (!out.Check(StatusOf(msg), {}, "Recv")) break;
        if (!msg->has_value()) {
          if (expect_id != 4) out.Fault("the stream ended after " + std::to_string(expect_id - 1) + " messages, not 3");
          break;
        }
        if ((*msg)->id() != expect_id++) out.Fault("message " + std::to_string((*msg)->id()) + " out of order");
      }
      streams.fetch_add(1, std::memory_order_relaxed);
      dog.Beat();
    }
  }
  out.Check(record->Close(), {}, "Close");
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_streams)), 10000, "streams", 1 * kMiB);
  return Report("streams", out, flat, Rate(streams, "streams read to the end", Clock::now() - timing.start));
}

// ---------------------------------------------------------------------------

// Cancels contexts from a thread of its own a moment after they are handed
// over, while their owner waits in Recv.
class Canceller {
 public:
  // The thread starts in the constructor's body, when the mutex, condition variable, queue and
  // flag it uses have all been constructed.
  Canceller() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Stopping goes before the queue, so contexts still queued at destruction are not
        // cancelled. StreamCancel leaves none behind, because it waits in Recv for each
        // cancellation it hands over.
        if (stop_) return;
        sdk::Context ctx = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released for the pause and for Cancel, so CancelSoon never waits for either.
        // It is taken again before the queue is looked at.
        lock.unlock();
        std::this_thread::sleep_for(1ms);
        ctx.Cancel();
        lock.lock();
      }
    });
  }
  ~Canceller() {
    {
      // Set under the mutex so that the thread cannot test the flag, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Takes its own handle on the context, which can outlive the caller's. The stream was opened
  // under the caller's context, so cancelling this one has to reach it too.
  void CancelSoon(sdk::Context ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(ctx));
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<sdk::Context> queue_;
  bool stop_ = false;
  std::thread thread_;
};

bool StreamCancel(const CaseArgs& a) {
  // One message, then the stream stays open: every cut is mid-way.
  GatewayProcess gateway(a.paths, SocketFor(a, "cancel"), {"--method", kDeviceChanged, "--hold"});
  if (!gateway.Start()) return false;
  Outcomes out;
  auto record = Open(a, gateway.target(), out);
  if (!record) return false;
  Watchdog dog("stream-cancel", kHang);
  Canceller canceller;
  Samples samples;
  std::atomic<long> streams{0};
  long by_way[4] = {};
  Timing timing(a);
  long warm_streams = -1;
  const char* const kWays[4] = {"cancel the context", "drop the reader", "cancel and drop",
                                "cancel the parent"};
  {
    Sampler sampler(samples, streams, 200ms);
    for (long i = 0; timing.running(); ++i) {
      if (warm_streams < 0 && !timing.warming()) warm_streams = streams.load();
      const int way = static_cast<int>(i % 4);
      // Every other round the cancellation comes from another thread while
      // Recv waits.
      const bool from_other_thread = (i / 4) % 2 == 1;
      dog.Step(std::string("cutting a stream: ") + kWays[way] +
               (from_other_thread ? " (from another thread)" : ""));
      sdk::Context parent = sdk::Context().WithCancel();
      sdk::Context ctx = way == 3 ? parent.WithTimeout(60s) : parent.WithCancel();
      auto reader = record->PeripheralDevice.DeviceChanged(ctx, {});
      if (!out.Check(StatusOf(reader), {}, "opening PeripheralDevice.DeviceChanged")) continue;
      auto first = reader->Recv();
      if (!out.Check(StatusOf(first), {}, "first Recv")) continue;
      if (!first->has_value()) out.Fault("the held stream ended");
      sdk::Context& cut = way == 3 ? parent : ctx;
      switch (way) {
        case 0:
        case 3: {
          if (from_other_thread) {
            canceller.CancelSoon(cut);
          } else {
            cut.Cancel();
          }
          auto after = reader->Recv();
          out.Check(StatusOf(after), {Code::CANCELLED}, "Recv after cancelling", kCanceled);
          if (after) out.Fault("Recv after cancelling returned a message");
          break;
        }
        case 1: {
          auto dropped = std::move(*reader);  // destroyed here
          break;
        }
        case 2: {
          cut.Cancel();
          auto dropped = std::move(*reader);
          break;
        }
      }
      ++by_way[way];
      streams.fetch_add(1, std::memory_order_relaxed);
    }
  }
  out.Check(record->Close(), {}, "Close");
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_streams)), 10000, "streams", 1 * kMiB);
  char did[256];
  std::snprintf(did, sizeof did, "%s: %ld cancel, %ld drop, %ld both, %ld parent",
                Rate(streams, "streams cut mid-way", Clock::now() - timing.start).c_str(), by_way[0],
                by_way[1], by_way[2], by_way[3]);
  return Report("stream-cancel", out, flat, did);
}

// ---------------------------------------------------------------------------

bool RecordChurn(const CaseArgs& a) {
  GatewayProcess gateway(a.paths, SocketFor(a, "records"), {});
  if (!gateway.Start()) return false;
  Outcomes out;
  Watchdog dog("records", kHang);
  dog.Step("building, using and closing records");
  Samples samples;
  std::atomic<long> records{0};
  Timing timing(a);
  long warm_records = -1;
  {
    for (long i = 0; timing.running(); ++i) {
      if (warm_records < 0 && !timing.warming()) warm_records = records.load();
      auto record = Open(a, gateway.target(), out);
      if (!record) continue;
      out.Check(StatusOf(record->Box.QueryInfo(sdk::Context(), {})), {}, "Box.QueryInfo");
      // Every other record is closed explicitly, the others by destruction.
      if (i % 2 == 0) {
        out.Check(record->Close(), {}, "Close");
        out.Check(record->Close(), {Code::FAILED_PRECONDITION}, "a second Close", kClosing);
        out.Check(StatusOf(record->Box.QueryInfo(sdk::Context(), {})), {Code::UNAVAILABLE},
                  "a call after Close", kClosed);
      }
      record.reset();
      records.fetch_add(1, std::memory_order_relaxed);
      samples.AddEvery(static_cast<double>(records.load()), 200ms);
      dog.Beat();
    }
  }
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_records)), 1000, "records", 1 * kMiB);
  return Report("records", out, flat, Rate(records, "records built, used and closed", Clock::now() - timing.start));
}

// ---------------------------------------------------------------------------

bool ClosePending(const CaseArgs& a) {
  GatewayProcess gateway(a.paths, SocketFor(a, "close"),
                         {"--method", kGetTimeZone, "--never-answer", "--method", kDeviceChanged, "--hold"});
  if (!gateway.Start()) return false;
  Outcomes out;
  Watchdog dog("close-pending", kHang);
  Samples samples;
  std::atomic<long> rounds{0};
  Timing timing(a);
  long warm_rounds = -1;
  double slowest = 0;
  {
    while (timing.running()) {
      if (warm_rounds < 0 && !timing.warming()) warm_rounds = rounds.load();
      dog.Step("round " + std::to_string(rounds.load()) + ": Close with 5 calls and 5 streams pending");
      auto record = Open(a, gateway.target(), out);
      if (!record) continue;
      std::atomic<int> started{0};
      std::atomic<int> ended{0};
      Clock::time_point closed_at;
      std::vector<std::jthread> threads;
      for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
          ++started;
          if (t % 2 == 0) {
            // Never answered: only Close ends it.
            auto r = record->Box.GetTimeZone(sdk::Context(), {});
            out.Check(StatusOf(r), {Code::UNAVAILABLE}, "a call pending at Close", kClosed);
          } else {
            auto reader = record->PeripheralDevice.DeviceChanged(sdk::Context(), {});
            // Close may come before the stream is open.
            if (out.Check(StatusOf(reader), {Code::UNAVAILABLE}, "a stream opening at Close", kClosed) &&
                reader) {
              for (;;) {
                auto msg = reader->Recv();
                if (!msg) {
                  out.Check(msg.error(), {Code::UNAVAILABLE}, "a stream pending at Close", kClosed);
                  break;
                }
                if (!msg->has_value()) {
                  out.Fault("a stream pending at Close ended with OK");
                  break;
                }
              }
            }
          }
          ++ended;
        });
      }
      while (started.load() < 10) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(5ms);
      closed_at = Clock::now();
      out.Check(record->Close(), {}, "Close");
      threads.clear();
      slowest = std::max(slowest, Seconds(Clock::now() - closed_at));
      record.reset();
      rounds.fetch_add(1, std::memory_order_relaxed);
      // The round's threads are joined and its record is gone.
      samples.AddEvery(static_cast<double>(rounds.load()), 200ms);
    }
  }
  // Calls end as soon as Close cancels them.
  const double bound = kSanitized ? 5.0 : 1.0;
  if (slowest > bound) out.Fault("calls took " + std::to_string(slowest) + " s to end after Close");
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_rounds)), 100, "rounds", 1 * kMiB);
  char did[200];
  std::snprintf(did, sizeof did, "%s; slowest end after Close %.0f ms (bound %.0f ms)",
                Rate(rounds, "rounds of Close with 10 pending", Clock::now() - timing.start).c_str(),
                slowest * 1000, bound * 1000);
  return Report("close-pending", out, flat, did);
}

// ---------------------------------------------------------------------------

bool CancelStorm(const CaseArgs& a) {
  GatewayProcess gateway(a.paths, SocketFor(a, "storm"), {});
  if (!gateway.Start()) return false;
  Outcomes out;
  auto record = Open(a, gateway.target(), out);
  if (!record) return false;
  // A round takes milliseconds: 20 s without one ending is a hang.
  Watchdog dog("cancel-storm", kSanitized ? 60s : 20s);
  Samples samples;
  std::atomic<long> rounds{0};
  std::atomic<long> children{0}, calls{0};
  std::mt19937 rng(7);
  Timing timing(a);
  long warm_rounds = -1;
  {
    while (timing.running()) {
      if (warm_rounds < 0 && !timing.warming()) warm_rounds = rounds.load();
      dog.Step("round " + std::to_string(rounds.load()) +
               ": Cancel on a parent while 4 threads make children of it (some used for calls)");
      const sdk::Context parent = sdk::Context().WithCancel();
      const auto delay = std::chrono::milliseconds(1 + rng() % 20);
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&, t] {
            for (long i = 0; !parent.Done(); ++i) {
              sdk::Context child = parent.WithTimeout(5s);
              children.fetch_add(1, std::memory_order_relaxed);
              if ((i + t) % 2 == 0) {
                auto info = record->Box.QueryInfo(child, {});
                out.Check(StatusOf(info), {Code::CANCELLED}, "a call under the parent", kCanceled);
                calls.fetch_add(1, std::memory_order_relaxed);
              }
            }
          });
        }
        threads.emplace_back([&] {
          std::this_thread::sleep_for(delay);
          parent.Cancel();
        });
      }
      // Cancelled calls end at once, whether or not the gateway has read them
      // yet, so nothing holds the callers back to its pace: a gateway slower
      // than they are (a sanitizer build) would let what they sent pile up in
      // the connection without end. A call it answers ends the round once it
      // has read all of it, and shows the record still works after the storm.
      out.Check(StatusOf(record->Box.QueryInfo(sdk::Context(), {})), {}, "a call after the round");
      rounds.fetch_add(1, std::memory_order_relaxed);
      // The round's threads are joined and the gateway has caught up.
      samples.AddEvery(static_cast<double>(rounds.load()), 200ms);
      dog.Beat();
    }
  }
  out.Check(record->Close(), {}, "Close");
  // A context kept by mistake holds a few hundred bytes (and its parent):
  // one a round is over this bound.
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_rounds)), 1000, "rounds", 256 * kKiB);
  char did[200];
  std::snprintf(did, sizeof did, "%s; %ld children, %ld calls under them",
                Rate(rounds, "rounds", Clock::now() - timing.start).c_str(), children.load(), calls.load());
  return Report("cancel-storm", out, flat, did);
}

// ---------------------------------------------------------------------------

bool GatewayRestarts(const CaseArgs& a) {
  // Box.QueryInfo answers at once; the message stream sends one message and
  // stays open, so each (re)open shows as one message.
  GatewayProcess gateway(a.paths, SocketFor(a, "restarts"),
                         {"--method", kLatestMessage, "--reply-hex", "08011a0141", "--hold"});
  if (!gateway.Start()) return false;
  Outcomes out;
  Watchdog dog("restarts", kHang);

  // The heap before any record, after one has been built and dropped (the
  // platform's one-time set-up is not what is measured).
  {
    auto warm = Open(a, gateway.target(), out);
    if (!warm) return false;
    out.Check(StatusOf(warm->Box.QueryInfo(sdk::Context(), {})), {}, "Box.QueryInfo");
  }
  std::this_thread::sleep_for(200ms);
  // Taken with no record open, as heap_after is at the end, so their difference is what a record
  // leaves behind once destroyed.
  const double heap_before = Measure().heap;

  Samples samples;
  std::atomic<long> restarts{0};
  std::atomic<long> ok_calls{0}, messages{0};
  std::atomic<bool> stop{false};
  // recovery and outages are filled together: the same index in both belongs to the same restart.
  std::vector<double> recovery;
  std::vector<double> outages;
  // Short runs (CI) have few restarts to spare: shorter outages, one restart
  // of warm-up.
  const bool short_run = a.seconds < 60;
  const long warm_restarts = short_run ? 1 : 3;
  // Reconnection follows the channel's backoff: attempts 1 s apart, then
  // each gap 1.6 times the last (+-20 %). The first call succeeds at the first
  // attempt after the gateway listens, at most one gap (of those reached by
  // the end of the outage) later.
  const auto longest_outage = a.outage.count() > 0 ? a.outage : short_run ? 500ms : 2000ms;
  // Walks the backoff until its attempts pass the outage. For 2 s: attempts at 1 s and 2.6 s leave
  // a gap of 2.56 s, so the bound is 2.56 * 1.2 + 1 = 4.07 s. For 0.5 s one attempt is enough,
  // leaving 1.6 s and a bound of 2.92 s. The extra second grows to 5 under sanitizers.
  double gap = 1, reached = 0;
  while (reached < Seconds(longest_outage)) {
    reached += gap;
    gap = std::min(gap * 1.6, 120.0);
  }
  const double recovery_bound = gap * 1.2 + (kSanitized ? 5.0 : 1.0);
  // Written by the stream reader's thread, and read only after that thread has been joined.
  sdk::Status follow_end;
  Timing timing(a);
  {
    // With the socket watch: the record reconnects as the socket returns.
    auto opened = sdk::NewAPIGateway(sdk::Context().WithTimeout(30s), Endpoint(a.paths, gateway.target()),
                                     {.watch_socket = true});
    if (!opened) {
      out.Fault("cannot open a record: " + opened.error().ToString());
      return false;
    }
    // Lives in this block so that the record is destroyed before the heap is measured again.
    std::optional<sdk::APIGateway> record(std::move(*opened));
    const sdk::Context follow_ctx = sdk::Context().WithCancel();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          // Threads 1 and 3 wait for a connection, 0 and 2 fail at once without one. The waiting
          // ones get 10 s instead of 2 s, to outlast an ordinary outage.
          const bool wait_for_ready = t % 2 == 1;
          sdk::CallOptions options;
          if (wait_for_ready) options.push_back(sdk::WaitForReady());
          while (!stop.load()) {
            auto info = record->Box.QueryInfo(sdk::Context().WithTimeout(wait_for_ready ? 10s : 2s), {}, options);
            if (info) {
              ok_calls.fetch_add(1);
              out.Check(sdk::Status(), {}, "a call across restarts");
              continue;
            }
            // In flight when the gateway went: Unavailable, or Cancelled when
            // it cancelled the call on its way down; during the outage:
            // Unavailable at once, or, with WaitForReady, the wait.
            if (wait_for_ready) {
              out.Check(info.error(), {Code::UNAVAILABLE, Code::CANCELLED, Code::DEADLINE_EXCEEDED},
                        "a WaitForReady call across a restart");
            } else {
              out.Check(info.error(), {Code::UNAVAILABLE, Code::CANCELLED}, "a call across a restart");
              // Without this pause, calls that fail at once would spin through the whole outage.
              std::this_thread::sleep_for(5ms);
            }
          }
        });
      }
      threads.emplace_back([&] {
        follow_end = readme::FollowMessages(*record, follow_ctx, [&](const common::Msg&) { ++messages; });
      });

      std::mt19937 rng(11);
      // Bounded waits, so they count as progress.
      const auto wait_limit = std::chrono::duration<double>(recovery_bound + 30);
      auto wait_until = [&](auto done, const char* what) {
        const auto started = Clock::now();
        while (!done()) {
          if (Clock::now() - started > wait_limit) {
            out.Fault(std::string(what) + " did not happen within " + std::to_string(wait_limit.count()) +
                      " s of the gateway listening");
            return false;
          }
          dog.Beat();
          std::this_thread::sleep_for(1ms);
        }
        return true;
      };
      // The result needs no test: a timeout is recorded as a fault, and the loop below then does
      // not start.
      wait_until([&] { return messages.load() > 0 && ok_calls.load() > 0; }, "the first call and message");
      // Samples are added by hand, one per restart and after recovery, so that they compare the
      // same moment of each cycle rather than arbitrary points of an outage.
      samples.Add(0);
      while (timing.running() && out.ok()) {
        const long n = restarts.load() + 1;
        // Odd restarts kill outright, even ones let the gateway shut down, so calls in flight see
        // both kinds of ending.
        const int signal = n % 2 ? SIGKILL : SIGTERM;
        dog.Step("restart " + std::to_string(n) + " (" + (signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ")");
        // Outages from 0.1 to 2 s (the reconnection backoff grows across
        // them; 0.5 s at most in a short run), or as long as asked.
        const auto outage = a.outage.count() > 0 ? a.outage
                            : short_run      ? std::chrono::milliseconds(100 + rng() % 400)
                                             : std::chrono::milliseconds(100 + rng() % 1900);
        // Taken while the old stream is still open. The gateway sends one message per opening, so
        // a higher count later shows that the stream was reopened.
        const long messages_before = messages.load();
        gateway.Kill(signal);
        // Sleeps in steps of 10 ms with a beat after each, because an outage asked for by the
        // caller may be longer than the watchdog's limit.
        for (auto back = Clock::now() + outage; Clock::now() < back; dog.Beat()) std::this_thread::sleep_for(10ms);
        // Read after the outage and just before the start, so successes from before the kill are
        // not taken for a recovery.
        const long ok_before = ok_calls.load();
        if (!gateway.Start()) {
          out.Fault("the stand-in gateway did not restart");
          break;
        }
        dog.Step("restart " + std::to_string(n) + ": waiting for calls and the stream to recover");
        const auto listening = Clock::now();
        if (!wait_until([&] { return ok_calls.load() > ok_before; }, "a successful call")) break;
        // The wait polls every millisecond, so this is precise to about that.
        recovery.push_back(Seconds(Clock::now() - listening));
        outages.push_back(Seconds(outage));
        if (!wait_until([&] { return messages.load() > messages_before; }, "reopening the stream")) break;
        // Calls go on for a while before the next restart.
        std::this_thread::sleep_for(short_run ? 200ms : std::chrono::milliseconds(500 + rng() % 1000));
        restarts.fetch_add(1);
        samples.Add(static_cast<double>(restarts.load()));
        dog.Beat();
      }
      dog.Step("stopping the callers and the stream reader");
      // Reached after a break as well, and it has to be: the threads are joined at the end of this
      // block. The callers leave after their current call, while the stream reader ends only when
      // its context is cancelled.
      stop = true;
      follow_ctx.Cancel();
    }
    out.Check(follow_end, {Code::CANCELLED}, "the end of FollowMessages", kCanceled);
    out.Check(record->Close(), {}, "Close");
  }
  std::this_thread::sleep_for(200ms);
  const double heap_after = Measure().heap;

  // Per restart no more than a plain channel keeps (tens of KiB); once the
  // record is gone, back to where it started.
  const double per_restart_bound = 64 * kKiB;
  // The unit is a single restart, so the 64 KiB apply to each restart after the 1 or 3 of warm-up.
  bool flat = samples.Judge(static_cast<double>(warm_restarts), 1, "restarts", per_restart_bound);
  const double returned_bound = kSanitized ? 128 * kKiB : 512 * kKiB;
  // The difference is signed: a heap smaller than before also passes.
  const bool returned = heap_after - heap_before <= returned_bound;
  Say("  heap before the record %.1f MiB, after it was destroyed %.1f MiB (%+.1f KiB; bound %.0f KiB)%s",
      heap_before / kMiB, heap_after / kMiB, (heap_after - heap_before) / kKiB, returned_bound / kKiB,
      returned ? "" : " NOT GIVEN BACK");

  // A copy is sorted, because recovery has to keep its order to match outages in the table below.
  std::vector<double> sorted = recovery;
  std::sort(sorted.begin(), sorted.end());
  if (Percentile(sorted, 100) > recovery_bound) {
    out.Fault("a recovery took " + std::to_string(Percentile(sorted, 100)) + " s");
  }
  // The first successful call after the gateway listened, by outage.
  std::string by_outage;
  for (double from : {0.0, 0.5, 1.0, 1.5, 2.0, 5.0, 10.0, 30.0}) {
    // The ranges are half a second wide up to 2 s, then 2-5, 5-10, 10-30 and 30 s upwards. The
    // upper end is excluded, so an outage of exactly 1.5 s counts under 1.5-2.0. The open last
    // range is printed with 999 as its end.
    const double to = from < 2 ? from + 0.5 : from < 5 ? 5 : from < 10 ? 10 : from < 30 ? 30 : 1e9;
    std::vector<double> in;
    for (std::size_t i = 0; i < recovery.size(); ++i) {
      if (outages[i] >= from && outages[i] < to) in.push_back(recovery[i]);
    }
    if (in.empty()) continue;
    std::sort(in.begin(), in.end());
    char part[120];
    std::snprintf(part, sizeof part, "%s%.1f-%.1f s: %zu, p50 %.2f s, max %.2f s", by_outage.empty() ? "" : "; ",
                  from, std::min(to, 999.0), in.size(), Percentile(in, 50), Percentile(in, 100));
    by_outage += part;
  }
  if (!by_outage.empty()) Say("  recovery by outage: %s", by_outage.c_str());
  char did[600];
  std::snprintf(did, sizeof did,
                "%ld restarts (SIGKILL and SIGTERM by turns), %ld calls OK, %ld stream (re)opens; first "
                "successful call after the gateway listened (socket watch on): p50 %.3f s, p99 %.3f s, "
                "max %.3f s (bound %.1f s)",
                restarts.load(), ok_calls.load(), messages.load(),
                Percentile(sorted, 50), Percentile(sorted, 99), Percentile(sorted, 100),
                recovery_bound);
  // Memory must pass twice: as growth per restart while the record lived, and as what was given
  // back after it.
  return Report("restarts", out, flat && returned, did);
}

// ---------------------------------------------------------------------------

bool SilentGateways(const CaseArgs& a) {
  Outcomes out;
  Watchdog dog("silent", kHang);
  const std::string silent_socket = SocketFor(a, "silent");
  const std::string gone_socket = SocketFor(a, "gone");
  SilentGateway silent(silent_socket);
  if (!silent.listening()) {
    out.Fault("cannot listen on " + silent_socket);
    return false;
  }
  // A record whose gateway is replaced by one that never speaks.
  GatewayProcess gateway(a.paths, gone_socket, {});
  if (!gateway.Start()) return false;
  auto record = Open(a, gateway.target(), out);
  if (!record) return false;
  gateway.Kill(SIGKILL);
  SilentGateway replaced(gone_socket);

  const auto deadline = 200ms;
  // How long after its deadline each operation ended, by operation.
  std::vector<double> late[3];
  auto late_by = [&](int op, Clock::time_point started) {
    late[op].push_back(Seconds(Clock::now() - started) - Seconds(deadline));
  };
  Samples samples;
  std::atomic<long> attempts{0};
  Timing timing(a);
  long warm_attempts = -1;
  {
    while (timing.running()) {
      if (warm_attempts < 0 && !timing.warming()) warm_attempts = attempts.load();
      dog.Step("NewAPIGateway against a silent gateway");
      auto started = Clock::now();
      auto built = sdk::NewAPIGateway(sdk::Context().WithTimeout(deadline), Endpoint(a.paths, "unix://" + silent_socket));
      out.Check(StatusOf(built), {Code::DEADLINE_EXCEEDED}, "NewAPIGateway against a silent gateway");
      if (built) out.Fault("NewAPIGateway succeeded against a silent gateway");
      late_by(0, started);

      // While the channel is stuck in the handshake, calls wait for it until
      // their deadline; between attempts they fail at once.
      dog.Step("a call on a record whose gateway went silent");
      started = Clock::now();
      auto info = record->Box.QueryInfo(sdk::Context().WithTimeout(deadline), {});
      out.Check(StatusOf(info), {Code::DEADLINE_EXCEEDED, Code::UNAVAILABLE}, "a call to a silent gateway");
      if (info) out.Fault("a call to a silent gateway succeeded");
      // A call failing at once (between connection attempts) is not late.
      if (!info && info.error().code() == Code::DEADLINE_EXCEEDED) late_by(1, started);

      dog.Step("opening a stream on a record whose gateway went silent");
      started = Clock::now();
      auto reader = record->Message.LatestMessage(sdk::Context().WithTimeout(deadline), {},
                                                  {sdk::WaitForReady()});
      out.Check(StatusOf(reader), {Code::DEADLINE_EXCEEDED}, "a stream opened to a silent gateway");
      if (reader) out.Fault("a stream opened to a silent gateway");
      late_by(2, started);
      attempts.fetch_add(1, std::memory_order_relaxed);
      samples.AddEvery(static_cast<double>(attempts.load()), 200ms);
    }
  }
  out.Check(record->Close(), {}, "Close");
  // Operations end at their deadline: 99 in 100 within the slack, none stuck
  // far past it (a loaded machine may delay a thread now and then).
  const double bound = Seconds(kSlack), stuck = kSanitized ? 5.0 : 1.0;
  std::string lateness;
  const char* const kOps[3] = {"NewAPIGateway", "calls", "stream opens"};
  for (int op = 0; op < 3; ++op) {
    std::vector<double>& l = late[op];
    if (l.empty()) continue;
    std::sort(l.begin(), l.end());
    const double p50 = Percentile(l, 50), p99 = Percentile(l, 99), max = Percentile(l, 100);
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %.0f/%.0f/%.0f ms", lateness.empty() ? "" : ", ", kOps[op], p50 * 1000,
                  p99 * 1000, max * 1000);
    lateness += part;
    if (p99 > bound || max > stuck) {
      out.Fault(std::string(kOps[op]) + " ended too late after their deadline: p99 " + std::to_string(p99 * 1000) +
                " ms, max " + std::to_string(max * 1000) + " ms");
    }
  }
  bool flat = samples.Judge(static_cast<double>(std::max(0L, warm_attempts)), 1000, "rounds", 1 * kMiB);
  char did[600];
  std::snprintf(did, sizeof did,
                "%s (NewAPIGateway, a call, a stream open, each with a 200 ms deadline); ended after their "
                "deadline by (p50/p99/max) %s (bounds: p99 %.0f ms, max %.0f ms); the silent gateways accepted "
                "%d connections",
                Rate(attempts, "rounds", Clock::now() - timing.start).c_str(), lateness.c_str(), bound * 1000,
                stuck * 1000, silent.accepted() + replaced.accepted());
  return Report("silent", out, flat, did);
}

}  // namespace

const std::vector<CaseInfo>& Cases() {
  static const std::vector<CaseInfo> cases = {
      {"unary",
       "Box.QueryInfo from 4 threads on one record, half under a child context each: every call OK; "
       "heap (and RSS) grow less than 1 MiB per 100,000 calls after warm-up; fds and threads flat",
       true, 1, UnaryCalls},
      {"streams",
       "Message.LatestMessage opened and read to its end, again and again: exactly its 3 messages in "
       "order, then the end; less than 1 MiB per 10,000 streams; fds and threads flat",
       false, 1, StreamChurn},
      {"stream-cancel",
       "streams cut after their first message by cancelling the context, dropping the reader, both, or "
       "cancelling the parent context (from the reading thread or another): Recv then says Cancelled "
       "\"context canceled\"; less than 1 MiB per 10,000 streams; fds and threads flat",
       true, 1, StreamCancel},
      {"records",
       "records built, used once and closed (by Close or by destruction): a second Close is "
       "FailedPrecondition, a call after Close Unavailable; less than 1 MiB per 1,000 records; fds and "
       "threads flat",
       false, 1, RecordChurn},
      {"close-pending",
       "Close while 5 calls and 5 streams are pending on 10 threads: every one ends with Unavailable "
       "\"connection closed\" within 1 s; less than 1 MiB per 100 rounds; fds and threads flat",
       true, 1, ClosePending},
      {"cancel-storm",
       "4 threads make parent.WithTimeout(5s) children (every other one used for a call) while another "
       "thread cancels the parent after 1-20 ms, then one call the gateway answers: every round ends (a "
       "round stuck for 20 s is a hang), calls end OK or Cancelled, the call after the round OK; less "
       "than 256 KiB per 1,000 rounds",
       true, 1, CancelStorm},
      {"restarts",
       "the gateway killed by PID (SIGKILL and SIGTERM by turns) and restarted on the same socket while "
       "4 threads call (2 with WaitForReady) and a reader follows a stream (the restarts guide's FollowMessages): "
       "calls fail only with Unavailable, Cancelled or (WaitForReady) DeadlineExceeded, recover at the "
       "first reconnection attempt after the gateway listens, the stream reopens; heap grows less than 64 KiB per restart and "
       "returns to its level before the record once the record is destroyed",
       true, 2, GatewayRestarts},
      {"silent",
       "gateways that accept and never speak: NewAPIGateway, calls and stream opens end at their 200 ms "
       "deadline with DeadlineExceeded (99 in 100 within 100 ms, none more than 1 s late; 2 and 5 s with sanitizers) (a call may fail at once with Unavailable between "
       "connection attempts); less than 1 MiB per 1,000 rounds",
       false, 1, SilentGateways},
  };
  return cases;
}

}  // namespace soak
