#include "sdk/transport/completion.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "sdk/observe/sink.h"
#include "sdk/transport/platform.h"

namespace velkora::sdk::internal {
namespace {

// The number of threads that poll the completion queue and run completions:
// VLK_COMPLETION_THREADS (1 to kMaxCompletionThreads) when set, else one.
constexpr int kDefaultCompletionThreads = 1;
constexpr int kMaxCompletionThreads = 64;
constexpr const char* kCompletionThreadsEnv = "VLK_COMPLETION_THREADS";

// What SetCompletionThreads asked for (0: nothing), and how many threads run
// (0 until they start), under g_threads_mu.
std::mutex g_threads_mu;
int g_threads_asked = 0;
int g_threads_running = 0;

int CompletionThreads() {
  if (g_threads_asked != 0) return g_threads_asked;
  const char* env = std::getenv(kCompletionThreadsEnv);
  if (env == nullptr) return kDefaultCompletionThreads;
  const std::string_view v(env);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size() && n >= 1 && n <= kMaxCompletionThreads) {
    return n;
  }
  Emit(LogRecord{LogLevel::kWarning, "completion",
                 {{"problem", "VLK_COMPLETION_THREADS is not a number from 1 to 64, ignored"},
                  {"value", std::string(v)},
                  {"threads", std::to_string(kDefaultCompletionThreads)}}});
  return kDefaultCompletionThreads;
}

// The completion queue hands a tag from the thread that started an operation
// to the thread that polls it, through synchronisation inside the platform's
// uninstrumented code: ThreadSanitizer is told of the hand-over here.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
Tag* HandOverTag(Tag* tag) {
  __tsan_release(tag);
  return tag;
}
void TakeOver(void* tag) { __tsan_acquire(tag); }
#else
Tag* HandOverTag(Tag* tag) { return tag; }
void TakeOver(void*) {}
#endif

thread_local bool t_completion_thread = false;

// What a completion thread runs once no event is ready (RunWhenIdle), and how
// many events it has taken since the first of them was deferred. The bound
// keeps a steady stream of events from holding them back for long.
constexpr int kMaxEventsBeforeIdle = 64;
thread_local std::vector<Callback<void()>> t_when_idle;
thread_local int t_events_since_deferred = 0;

// Runs what was deferred to this thread's idle moment; whether there was any.
bool RunIdle(std::vector<Callback<void()>>& when_idle, int& events_since_deferred) {
  if (when_idle.empty()) return false;
  std::vector<Callback<void()>> run;
  run.swap(when_idle);
  events_since_deferred = 0;
  for (auto& fn : run) fn();
  return true;
}

// What a completion thread runs once its time has come (RunAfter), in the
// order of those times (the platform's monotonic clock). The clock is read
// only once the queue has nothing ready, or after kEventsBetweenLooks events,
// not at every event.
struct Later {
  gpr_timespec due;
  Callback<void()> fn;
};
thread_local std::deque<Later> t_later;
constexpr int kEventsBetweenLooks = 32;

// Runs what RunAfter handed to this thread and is due.
void RunDue(std::deque<Later>& later) {
  const gpr_timespec now = gpr_now(GPR_CLOCK_MONOTONIC);
  while (!later.empty() && gpr_time_cmp(later.front().due, now) <= 0) {
    auto fn = std::move(later.front().fn);
    later.pop_front();
    fn();
  }
}

// Completion threads never end, so a connection may keep pointers to theirs.
thread_local Deliverer t_deliverer;

// The connections whose Close is waiting for completions, one entry per wait.
std::mutex g_waits_mu;
std::vector<ConnState*> g_waits;

// Whether a completion of conn that runs on thread d must return before a
// Close called on this thread may: not when it runs on this very thread (it
// returns after Close does), nor when this is a completion thread and d waits
// in a Close itself. With two completion threads, d then waits for this one,
// and waiting for d would wait forever.
bool MustWaitFor(const Deliverer* d) {
  if (d == &t_deliverer) return false;
  return !(t_completion_thread && d->in_close.load());
}

// Wakes every Close that waits, so that it looks again at whom it waits for.
void WakeCloseWaits() {
  std::lock_guard lock(g_waits_mu);
  for (ConnState* conn : g_waits) {
    { std::lock_guard conn_lock(conn->mu); }
    conn->delivered.notify_all();
  }
}

class Engine {
 public:
  static Engine& Get() {
    // Never destroyed: its threads poll for the life of the process.
    static Engine* engine = new Engine();
    return *engine;
  }

  grpc::CompletionQueue* cq() { return &cq_; }

  // Runs fn on a completion thread, soon. What is posted while no batch is
  // due joins the next batch: one alarm on the queue, and one wake-up of a
  // completion thread, for all that a busy caller posts meanwhile.
  void Post(Callback<void()> fn) {
    {
      std::lock_guard lock(posted_mu_);
      posted_.push_back(std::move(fn));
      if (batch_due_) return;
      batch_due_ = true;
    }
    // A deadline already past: the platform then queues the alarm's event at
    // once, from this thread. "Now" would not do: the platform rounds it up
    // to its next millisecond, which lies ahead of its own clock, and its
    // timer thread then fires the alarm up to a millisecond later, a hand-off
    // through one more thread for every batch.
    auto* batch = new Batch(*this);
    batch->alarm.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), HandOverTag(batch));
  }

 private:
  // The alarm that runs what was posted, in the order it was.
  class Batch final : public Tag {
   public:
    explicit Batch(Engine& engine) : engine_(engine) {}
    void Proceed(bool) override {
      std::vector<Callback<void()>> run;
      {
        std::lock_guard lock(engine_.posted_mu_);
        run.swap(engine_.posted_);
        engine_.batch_due_ = false;
      }
      delete this;
      for (auto& fn : run) fn();
    }
    grpc::Alarm alarm;

   private:
    Engine& engine_;
  };

  Engine() {
    QuietPlatformLogs();
    std::lock_guard lock(g_threads_mu);
    g_threads_running = CompletionThreads();
    for (int i = 0; i < g_threads_running; ++i) {
      std::thread([this] { Run(); }).detach();
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vlk-completion");
    t_completion_thread = true;
    // This thread's lists, looked up once: each look-up of a thread's own
    // variable in a shared library is a call.
    std::vector<Callback<void()>>& when_idle = t_when_idle;
    std::deque<Later>& later = t_later;
    int& events_since_deferred = t_events_since_deferred;
    void* tag = nullptr;
    bool ok = false;
    int events_since_look = 0;
    for (;;) {
      if (!later.empty() && ++events_since_look > kEventsBetweenLooks) {
        events_since_look = 0;
        RunDue(later);
      }
      // With something deferred, the queue is only looked at without
      // waiting; once it has nothing ready, the deferred run, all at once.
      if (!when_idle.empty()) {
        if (++events_since_deferred > kMaxEventsBeforeIdle) RunIdle(when_idle, events_since_deferred);
        const auto got = cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
        if (got == grpc::CompletionQueue::SHUTDOWN) return;
        if (got == grpc::CompletionQueue::TIMEOUT) {
          RunIdle(when_idle, events_since_deferred);
          continue;
        }
      } else if (!later.empty()) {
        // A wait no longer than the first thing due.
        const auto got = cq_.AsyncNext(&tag, &ok, later.front().due);
        if (got == grpc::CompletionQueue::SHUTDOWN) return;
        if (got == grpc::CompletionQueue::TIMEOUT) {
          events_since_look = 0;
          RunDue(later);
          continue;
        }
      } else if (!cq_.Next(&tag, &ok)) {
        return;
      }
      TakeOver(tag);
      static_cast<Tag*>(tag)->Proceed(ok);
    }
  }

  grpc::CompletionQueue cq_;
  std::mutex posted_mu_;
  std::vector<Callback<void()>> posted_;
  bool batch_due_ = false;
};

}  // namespace

grpc::CompletionQueue* CompletionQueue() { return Engine::Get().cq(); }

void Post(Callback<void()> fn) { Engine::Get().Post(std::move(fn)); }
bool OnCompletionThread() { return t_completion_thread; }

void RunWhenIdle(Callback<void()> fn) {
  if (!t_completion_thread) return fn();
  t_when_idle.push_back(std::move(fn));
}
void RunAfter(std::chrono::microseconds delay, Callback<void()> fn) {
  if (!t_completion_thread) return fn();
  std::deque<Later>& later = t_later;
  const gpr_timespec due = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                        gpr_time_from_micros(delay.count(), GPR_TIMESPAN));
  // In the order of the times due: from the back, where a delay the same as
  // the others' puts it at once.
  auto at = later.end();
  while (at != later.begin() && gpr_time_cmp(std::prev(at)->due, due) > 0) --at;
  later.insert(at, Later{due, std::move(fn)});
}
void* HandOver(Tag* tag) { return HandOverTag(tag); }

bool Register(ConnState* conn, std::shared_ptr<AsyncPending> p) {
  std::lock_guard lock(conn->mu);
  if (conn->closed) return false;
  conn->pending.Add(std::move(p));
  return true;
}

bool Take(ConnState* conn, AsyncPending* p) {
  std::shared_ptr<AsyncPending> held;  // let go of after the lock
  std::lock_guard lock(conn->mu);
  held = conn->pending.Take(p);
  if (!held) return false;
  ++conn->delivering;
  conn->delivering_on.push_back(&t_deliverer);
  return true;
}

void Delivered(ConnState* conn) {
  std::lock_guard lock(conn->mu);
  --conn->delivering;
  auto& on = conn->delivering_on;
  on.erase(std::find(on.begin(), on.end(), &t_deliverer));
  conn->delivered.notify_all();
}

namespace {

// Delivers an outcome that Close took (and counted) on this thread.
void RunClosed(ConnState* conn, AsyncPending& p) {
  {
    std::lock_guard lock(conn->mu);
    conn->delivering_on.push_back(&t_deliverer);
  }
  RunTaken(conn, [&] { p.DeliverClosed(); });
}

// An outcome known before anything was sent (or a stream's end, asked for
// again): delivered from the completion queue all the same, as Unavailable if
// Close comes first.
class Soon final : public AsyncPending {
 public:
  using Fn = Callback<void(Status)>;
  Soon(Status outcome, Fn fn) : outcome_(std::move(outcome)), fn_(std::move(fn)) {}
  void DeliverClosed() override { Run(ClosedStatus()); }
  void Deliver() { Run(std::move(outcome_)); }

 private:
  void Run(Status status) {
    auto fn = std::move(fn_);
    fn(std::move(status));
  }
  Status outcome_;
  Fn fn_;
};

}  // namespace

void DeliverSoon(const Conn& conn, Status outcome, Callback<void(Status)> fn) {
  auto soon = std::make_shared<Soon>(std::move(outcome), std::move(fn));
  ConnState* state = ConnAccess::state(conn);
  bool registered = state != nullptr && Register(state, soon);
  Engine::Get().Post([conn, soon, registered] {
    ConnState* state = ConnAccess::state(conn);
    if (!registered) {
      soon->Deliver();
    } else if (Take(state, soon.get())) {
      RunTaken(state, [&] { soon->Deliver(); });
    }
  });
}

void DeliverEnd(const Conn& conn, Callback<void(StatusOr<bool>)> done, Status end) {
  DeliverSoon(conn, std::move(end), [done = std::move(done)](Status end) mutable {
    if (end.ok()) {
      done(false);
    } else {
      done(std::move(end));
    }
  });
}

void CompleteClosed(ConnState& conn, std::vector<std::shared_ptr<AsyncPending>> taken) {
  if (t_completion_thread) {
    for (auto& p : taken) RunClosed(&conn, *p);
  } else {
    for (auto& p : taken) {
      Engine::Get().Post([conn = &conn, p = std::move(p)] { RunClosed(conn, *p); });
    }
  }
  taken.clear();
  {
    std::lock_guard lock(g_waits_mu);
    g_waits.push_back(&conn);
  }
  if (t_completion_thread) {
    t_deliverer.in_close.store(true);
    WakeCloseWaits();
  }
  {
    std::unique_lock lock(conn.mu);
    conn.delivered.wait(lock, [&] {
      // Counted but not yet on a thread (Close's own, posted) are waited for.
      return conn.delivering == std::count_if(conn.delivering_on.begin(), conn.delivering_on.end(),
                                              [](const Deliverer* d) { return !MustWaitFor(d); });
    });
  }
  t_deliverer.in_close.store(false);
  std::lock_guard lock(g_waits_mu);
  g_waits.erase(std::find(g_waits.begin(), g_waits.end(), &conn));
}

Status AskCompletionThreads(int threads) {
  if (threads < 1 || threads > kMaxCompletionThreads) {
    return Status(StatusCode::INVALID_ARGUMENT,
                  "the number of completion threads must be from 1 to " +
                      std::to_string(kMaxCompletionThreads) + ", not " + std::to_string(threads));
  }
  std::lock_guard lock(g_threads_mu);
  if (g_threads_running != 0) {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "the completion threads already run (" + std::to_string(g_threads_running) +
                      "): set their number before the first connection opens");
  }
  g_threads_asked = threads;
  return Status();
}

}  // namespace velkora::sdk::internal
