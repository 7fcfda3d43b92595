// The shared state behind Context handles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sdk/context.h"
#include "sdk/base/clock.h"

namespace velkora::sdk::internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable idle;  // signalled when a cancellation has run its callbacks
  bool cancelled = false;
  // While Cancel runs the callbacks (outside mu): the thread that runs them.
  bool running = false;
  std::thread::id runner;
  // On the steady clock (sdk/base/clock.h); set before the state is
  // shared, read-only afterwards.
  std::optional<SteadyClock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> on_cancel;
  // Set on children: the parent and the id of the callback that cancels us.
  std::shared_ptr<ContextState> parent;
  std::uint64_t parent_callback = 0;

  ~ContextState();
  // Registers f to run on cancellation; runs it now (and returns 0) when the
  // context is already cancelled. Callbacks never run under mu, so they may
  // use this context or its relatives (cancel them, drop the last reference to
  // one); they must not block.
  std::uint64_t OnCancel(std::function<void()> f);
  // After it returns, the callback is not running and will not run: while
  // another thread is running the callbacks, this waits for it. Called from
  // within a callback (the thread running them), it does not wait.
  void Remove(std::uint64_t id);
  void Cancel();
  bool IsCancelled();
};

struct ContextAccess {
  static ContextState& state(const Context& ctx) { return *ctx.state_; }
  // A child of ctx that ends at deadline, or at ctx's own if that is earlier.
  static Context WithSteadyDeadline(const Context& ctx, SteadyClock::time_point deadline);
};

}  // namespace velkora::sdk::internal
