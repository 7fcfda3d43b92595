// The bounded waits on a channel's state: the asynchronous wait of a
// connection, a thread's wait, and the steady timers that end them on time.
#include "sdk/transport/state_wait.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>

#include "sdk/base/clock.h"
#include "sdk/base/context_state.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"

namespace velkora::sdk::internal {

namespace {

// Runs functions at steady times, from a thread of its own that sleeps on a
// steady condition variable: the platform's timers, whose thread sleeps until
// a wall-clock time, can run late by the length of a step of the wall clock,
// and the end of an asynchronous wait must not wait for them. The functions
// must be short (they post their work).
class SteadyTimers {
 public:
  using Key = std::pair<SteadyClock::time_point, std::uint64_t>;

  static SteadyTimers& Get() {
    // Never destroyed: its thread runs for the life of the process.
    static SteadyTimers* timers = new SteadyTimers();
    return *timers;
  }

  Key At(SteadyClock::time_point when, Callback<void()> fn) {
    Key key;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      key = {when, next_++};
      due_.emplace(key, std::move(fn));
      first = due_.begin()->first == key;
    }
    if (first) cv_.notify_one();
    return key;
  }

  void Cancel(const Key& key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

 private:
  SteadyTimers() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vlk-timers");
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: while this waits, Cancel may erase the timer the time is in.
      const SteadyClock::time_point when = first->first.first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Callback<void()>> due_;
  std::uint64_t next_ = 0;
};

// A wait of a connection that is an asynchronous operation like a call: until
// the channel leaves a state, or until a time, or until the context ends;
// Close completes it with Unavailable.
class ChannelWait final : public Tag,
                          public AsyncPending,
                          public std::enable_shared_from_this<ChannelWait> {
 public:
  using Clock = SteadyClock;
  ChannelWait(const Conn& conn, const Context& ctx, std::optional<grpc_connectivity_state> from,
              std::optional<Clock::time_point> until, Callback<void(Status)> done)
      : conn_(conn), ctx_(ctx), from_(from), until_(until), done_(std::move(done)) {}

  void Start() {
    // The wait's end in elapsed time comes from a steady timer, whether or not
    // the platform's timer (of the armed slice) is on time.
    std::optional<Clock::time_point> end = ContextAccess::state(ctx_).deadline;
    if (until_ && (!end || *until_ < *end)) end = until_;
    if (end) {
      timer_ = SteadyTimers::Get().At(*end, [weak = weak_from_this()] {
        Post([weak] {
          if (auto self = weak.lock()) self->Finish(self->ctx_.Err());
        });
      });
    }
    ConnState* state = ConnAccess::state(conn_);
    if (state == nullptr || !Register(state, shared_from_this())) {
      if (timer_) SteadyTimers::Get().Cancel(*timer_);
      return DeliverSoon(conn_, ClosedStatus(), std::move(done_));
    }
    // The context's end is delivered from a completion thread, at once.
    ctx_callback_ = ContextAccess::state(ctx_).OnCancel(
        [weak = weak_from_this()] {
          Post([weak] {
            if (auto self = weak.lock()) self->Finish(self->ctx_.Err());
          });
        });
    Arm();
  }

  void DeliverClosed() override { Deliver(ClosedStatus()); }

  void Proceed(bool) override {
    auto keep = std::move(armed_);
    if (finished_) return;
    if (Status err = ctx_.Err(); !err.ok()) return Finish(std::move(err));
    if (until_ && Clock::now() >= *until_) return Finish(Status());
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) return;  // closed: Close delivers
      if (channel->GetState(false) != *from_) return Finish(Status());
    }
    Arm();
  }

 private:
  std::shared_ptr<grpc::Channel> Channel() {
    ConnState* state = ConnAccess::state(conn_);
    std::lock_guard lock(state->mu);
    return state->channel;
  }

  // Waits in slices of at most a second, so that a closed channel is let go
  // of soon even while a wait on it is armed.
  void Arm() {
    auto slice = SliceEnd(ctx_, std::chrono::seconds(1));
    if (until_ && *until_ < slice) slice = *until_;
    armed_ = shared_from_this();
    if (from_) {
      std::shared_ptr<grpc::Channel> channel = Channel();
      if (!channel) {
        armed_.reset();
        return;
      }
      channel->NotifyOnStateChange(*from_, PlatformTime(slice), CompletionQueue(), HandOver(this));
    } else {
      alarm_.Set(CompletionQueue(), PlatformTime(slice), HandOver(this));
    }
  }

  void Finish(Status status) {
    ConnState* state = ConnAccess::state(conn_);
    if (!Take(state, this)) return;
    RunTaken(state, [&] { Deliver(std::move(status)); });
  }

  void Deliver(Status status) {
    finished_ = true;
    if (timer_) SteadyTimers::Get().Cancel(*timer_);
    ContextAccess::state(ctx_).Remove(ctx_callback_);
    auto done = std::move(done_);
    done(std::move(status));
  }

  Conn conn_;
  Context ctx_;
  std::optional<grpc_connectivity_state> from_;
  std::optional<Clock::time_point> until_;
  Callback<void(Status)> done_;
  std::uint64_t ctx_callback_ = 0;
  std::optional<SteadyTimers::Key> timer_;  // set before the wait is registered
  grpc::Alarm alarm_;
  std::atomic<bool> finished_{false};
  std::shared_ptr<ChannelWait> armed_;  // while an event of ours is on the queue
};

}  // namespace

struct StateWaiter::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool out = false;    // a platform wait is out
  bool ended = false;  // and it has ended
};

namespace {

class StateWaitEnded final : public Tag {
 public:
  explicit StateWaitEnded(std::shared_ptr<StateWaiter::Shared> shared) : shared_(std::move(shared)) {}
  void Proceed(bool) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->ended = true;
    }
    shared_->cv.notify_all();
    delete this;
  }

 private:
  std::shared_ptr<StateWaiter::Shared> shared_;
};

}  // namespace

StateWaiter::StateWaiter() : shared_(std::make_shared<Shared>()) {}

void StateWaiter::Wait(grpc::Channel& channel, grpc_connectivity_state from,
                       SteadyClock::time_point until) {
  std::unique_lock lock(shared_->mu);
  if (!shared_->out) {
    shared_->out = true;
    shared_->ended = false;
    lock.unlock();
    channel.NotifyOnStateChange(from, PlatformTime(until), CompletionQueue(),
                                HandOver(new StateWaitEnded(shared_)));
    lock.lock();
  }
  // A condition variable on the steady clock waits in elapsed time.
  shared_->cv.wait_until(lock, until, [&] { return shared_->ended; });
  if (shared_->ended) shared_->out = false;
}

void StartChannelWait(const Conn& conn, const Context& ctx,
                      std::optional<grpc_connectivity_state> from,
                      std::optional<SteadyClock::time_point> until,
                      Callback<void(Status)> done) {
  std::make_shared<ChannelWait>(conn, ctx, from, until, std::move(done))->Start();
}

}  // namespace velkora::sdk::internal
