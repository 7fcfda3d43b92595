// A small coroutine type for the library's Await token (sdk/async.h), for
// programs without a coroutine library of their own:
//
//   sdk::Task<int> CountMessages(sdk::APIGateway& gateway) {
//     auto reader = co_await gateway.Message.AsyncLatestMessage(sdk::Context(), {}, sdk::Await);
//     int n = 0;
//     while (reader) {
//       auto msg = co_await reader->Recv(sdk::Await);
//       if (!msg || !*msg) break;
//       ++n;
//     }
//     co_return n;
//   }
//
//   sdk::Spawn(CountMessages(gateway), [](int n) { ... });
//
// A Task starts when it is awaited (or spawned) and continues on whichever
// thread resumes it: after an operation of the library, a completion thread.
// An exception that leaves a Task ends the program.
#pragma once

#include "sdk/config.h"

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velkora::sdk {

template <class T = void>
class Task;

namespace internal {

template <class T>
struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct TaskPromiseBase<void> {
  std::coroutine_handle<> continuation;
  void return_void() {}
  void take() {}
};

}  // namespace internal

/// A coroutine that yields a T (see the top of sdk/task.h). It starts when it
/// is awaited or spawned; move-only, and destroying one that has not run
/// destroys its coroutine.
template <class T>
class [[nodiscard]] Task {
 public:
  /// \cond
  struct promise_type : internal::TaskPromiseBase<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resumer {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          auto next = self.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resumer{};
    }
    void unhandled_exception() noexcept { std::terminate(); }
  };
  /// \endcond

  /// Takes over other's coroutine.
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  /// Destroys this task's coroutine and takes over other's.
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  /// \name Awaiting a task runs it; the awaiting coroutine continues when it ends.
  ///@{

  bool await_ready() const noexcept { return false; }  ///< Never ready: it runs first.
  /// Runs the task; awaiting continues when it ends.
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }  ///< The task's result.
  ///@}

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace internal {

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T, class Done>
Detached RunDetached(Task<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done();
  } else {
    done(co_await std::move(task));
  }
}

}  // namespace internal

/// Runs task without waiting for it: it starts on the calling thread and runs
/// until its first suspension; done receives its result (nothing for
/// Task<void>) on the thread where it ends.
template <class T, class Done>
void Spawn(Task<T> task, Done done) {
  internal::RunDetached(std::move(task), std::move(done));
}

/// Spawn(task, done) with nothing to do once the task ends.
inline void Spawn(Task<void> task) {
  Spawn(std::move(task), [] {});
}

}  // namespace velkora::sdk
