// Asio completion tokens for the library's non-blocking operations (optional:
// CMake component VelkoraBoxClient::asio, Asio from Debian's libasio-dev).
// With this header every AsyncNAME of the clients, the calls by path of
// sdk/generic.h and every reader's Recv also take Asio's tokens:
// asio::use_awaitable, asio::use_future, asio::deferred
// (asio::experimental::deferred before Asio 1.24), a handler bound to an
// executor, or any other Asio completion token. The outcome is the same
// StatusOr, the completion signature void(StatusOr<T>):
//
//   asio::awaitable<void> Report(sdk::APIGateway& gateway) {
//     sdk::Context ctx;
//     sdk::StatusOr<common::BoxInfo> info =
//         co_await gateway.Box.AsyncQueryInfo(ctx, {}, asio::use_awaitable);
//     auto reader = co_await gateway.Message.AsyncLatestMessage(ctx, {}, asio::use_awaitable);
//     while (reader) {
//       auto msg = co_await reader->Recv(asio::use_awaitable);
//       if (!msg || !*msg) break;
//       ...
//     }
//   }
//   asio::co_spawn(io, Report(gateway), asio::detached);
//   io.run();
//
// Where the outcome arrives: on the handler's associated executor, through
// asio::dispatch, once the completion thread has no further event ready (so
// that the outcomes of a burst reach an io_context together). A coroutine of
// asio::use_awaitable resumes on its own executor (the thread running its
// io_context); a handler bound with asio::bind_executor runs there; a handler
// with no executor of its own runs on the library's completion thread, as the
// library's own callbacks do. A pending operation counts as work of that
// executor, so io_context::run does not return while one is pending; the
// executor's context must outlive it.
//
// Each call of a coroutine on an io_context crosses threads twice: its start
// goes to a completion thread (where the library hands calls to gRPC), its
// outcome back to the io_context's thread. A coroutine spawned on
// sdk::CompletionExecutor() (below) runs on the completion threads instead,
// and takes neither crossing:
//
//   asio::co_spawn(sdk::CompletionExecutor(), Report(gateway), asio::detached);
//
// Cancel through the operation's Context; Asio's per-operation cancellation
// slots are not connected. Close completes pending operations with
// Unavailable before it returns, and their handlers then run on their
// executors as usual (those of CompletionExecutor, when Close is called on a
// completion thread, before it returns).
#pragma once

#include "sdk/config.h"

// Asio 1.22 (Debian bookworm's) offers co_await to clang only when asked:
// the CMake target VelkoraBoxClient::asio asks; so does this header where it
// comes before Asio's own (otherwise define both for the compiler).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
#endif

#include <concepts>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/system_executor.hpp>

#include "sdk/async.h"

namespace velkora::sdk {
namespace internal {

// On a completion thread, runs fn once the thread has no further event ready
// (a bounded wait), so that the outcomes handed to executors in one go wake
// each executor once; on any other thread, runs fn now.
void RunWhenIdle(Callback<void()> fn);
// Runs fn on a completion thread, soon (never inside this call).
void Post(Callback<void()> fn);
// Whether this thread is one of the library's completion threads.
bool OnCompletionThread();

// The execution context CompletionExecutor names: one for the process, never
// destroyed, as the completion threads never end.
inline asio::execution_context& CompletionContext() {
  static asio::execution_context* const context = new asio::execution_context;
  return *context;
}

}  // namespace internal

/// An Asio executor that runs work on the library's completion threads, the
/// threads that deliver every outcome (sdk/async.h). A coroutine spawned on it
/// starts its calls from a completion thread, where the library hands them
/// to gRPC at once, and resumes there when an outcome arrives, without a
/// crossing to another thread either way:
///
///   asio::co_spawn(sdk::CompletionExecutor(), Report(gateway), asio::detached);
///
/// What runs where: work submitted from another thread (co_spawn, post,
/// dispatch from outside) is posted to a completion thread; on a completion
/// thread, dispatch and execute run it at once, and post (blocking.never)
/// queues it behind what the thread has ready. An outcome for a handler of
/// this executor (a coroutine's use_awaitable) is handed to it directly on the
/// completion thread that delivers it. Everything on it therefore runs as the
/// library's own callbacks do: keep it short and never block in it, since a
/// coroutine that waits (a blocking call, a lock held long, a sleep) holds
/// back every other outcome and coroutine of its thread; hand such work to an
/// io_context or a thread pool of the program's (co_spawn there, or
/// asio::post to its executor). With several completion threads
/// (SetCompletionThreads, VLK_COMPLETION_THREADS), one coroutine may resume on
/// a different one each time, one at a time; coroutines that share data need a
/// strand or a lock, as on any multi-threaded executor. The rules of
/// sdk/async.h hold as for callbacks: Close may be called from inside a
/// coroutine running here; the other coroutines' pending operations then
/// resume, with Unavailable, on that thread before Close returns. The executor
/// owns no thread and no work count: nothing waits for its work to finish (use
/// co_spawn with asio::use_future, say, to wait for a coroutine), and an
/// exception that escapes work run on it (a co_spawn handler that rethrows)
/// ends the process, as one that escapes a callback does. Asio's I/O objects
/// and timers are not made for it: use them on an io_context.
class CompletionExecutor {
 public:
  /// The executor; copies compare equal (but for the blocking property).
  CompletionExecutor() noexcept = default;

  /// \cond
  // The properties Asio's co_spawn, use_awaitable, post, dispatch and
  // any_io_executor ask for.
  static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
    return asio::execution::mapping.thread;
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return internal::CompletionContext();
  }
  constexpr asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  static constexpr asio::execution::relationship_t query(
      asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.fork;
  }
  static constexpr asio::execution::outstanding_work_t query(
      asio::execution::outstanding_work_t) noexcept {
    return asio::execution::outstanding_work.untracked;
  }
  constexpr CompletionExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return CompletionExecutor(true);
  }
  constexpr CompletionExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return CompletionExecutor(false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_ && internal::OnCompletionThread()) {
      std::decay_t<F> run(std::forward<F>(f));
      RunHere(run);
      return;
    }
    internal::Post(Callback<void()>(std::forward<F>(f)));
  }

  friend constexpr bool operator==(const CompletionExecutor& a,
                                   const CompletionExecutor& b) noexcept {
    return a.never_ == b.never_;
  }
  friend constexpr bool operator!=(const CompletionExecutor& a,
                                   const CompletionExecutor& b) noexcept {
    return !(a == b);
  }
  /// \endcond

 private:
  explicit constexpr CompletionExecutor(bool never) noexcept : never_(never) {}
  // As for a callback of the library: what escapes ends the process.
  template <class Fn>
  static void RunHere(Fn& fn) noexcept {
    fn();
  }

  bool never_ = false;
};

namespace internal {

// Whether ex is a CompletionExecutor, also inside a polymorphic executor
// (any_io_executor, a coroutine's).
template <class Executor>
bool IsCompletionExecutor(const Executor& ex) {
  if constexpr (std::same_as<Executor, CompletionExecutor>) {
    return true;
  } else if constexpr (requires { ex.target_type() == typeid(CompletionExecutor); }) {
    // By type: Asio 1.22's target<T>() does not check it.
    return ex && ex.target_type() == typeid(CompletionExecutor);
  } else {
    return false;
  }
}

// What Asio makes of a token: the result of an operation started with it.
struct NoInitiation {
  template <class Handler>
  void operator()(Handler&&) const {}
};
template <class Token, class T>
using AsioReturn = decltype(asio::async_initiate<Token, void(StatusOr<T>)>(
    NoInitiation{}, std::declval<Token&>()));

// Tokens that need Asio: those it turns into something to wait on (an
// awaitable, a future, a deferred operation), those that are not callables
// (asio::detached), and callables with an executor of their own. Plain
// callables and sdk::Await keep their meaning of sdk/async.h.
template <class Token, class T>
concept AsioCompletionToken =
    !std::same_as<std::remove_cv_t<Token>, AwaitToken> &&
    (!std::is_void_v<AsioReturn<Token, T>> || !std::is_invocable_v<Token&, StatusOr<T>> ||
     !std::same_as<asio::associated_executor_t<Token>, asio::system_executor>);

// Hands the operation a completion that passes the outcome on to the handler
// on the handler's executor, keeping that executor busy until it has.
template <class T>
struct AsioInitiation {
  template <class Handler, class Start>
  void operator()(Handler&& handler, Start&& start) const {
    auto executor = asio::get_associated_executor(handler);
    if constexpr (std::same_as<decltype(executor), asio::system_executor>) {
      std::forward<Start>(start)(Completion<T>(
          [handler = std::forward<Handler>(handler)](StatusOr<T> outcome) mutable {
            std::move(handler)(std::move(outcome));
          }));
    } else if (IsCompletionExecutor(executor)) {
      // Its handlers run on the completion thread that delivers the outcome
      // (dispatch to it from a completion thread runs them at once).
      std::forward<Start>(start)(Completion<T>(
          [handler = std::forward<Handler>(handler)](StatusOr<T> outcome) mutable {
            if (OnCompletionThread()) return std::move(handler)(std::move(outcome));
            asio::dispatch(asio::bind_executor(
                CompletionExecutor(),
                [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                  std::move(handler)(std::move(outcome));
                }));
          }));
    } else {
      std::forward<Start>(start)(Completion<T>(
          [handler = std::forward<Handler>(handler),
           work = asio::make_work_guard(executor)](StatusOr<T> outcome) mutable {
            // Handed to the executor once the completion thread has nothing
            // more ready: the outcomes of a burst then reach it together.
            RunWhenIdle([handler = std::move(handler), work = std::move(work),
                         outcome = std::move(outcome)]() mutable {
              auto ex = work.get_executor();
              asio::dispatch(asio::bind_executor(
                  ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                  }));
              work.reset();
            });
          }));
    }
  }
};

}  // namespace internal

/// AsyncResult for Asio's completion tokens: the operation returns what Asio
/// makes of the token (an awaitable, a future, a deferred operation, nothing).
template <class Token, class T>
  requires internal::AsioCompletionToken<Token, T>
struct AsyncResult<Token, T> {
  /// Starts the operation through asio::async_initiate.
  template <class Tok, class Start>
  static auto Initiate(Tok&& token, Start&& start) {
    return asio::async_initiate<std::remove_reference_t<Tok>, void(StatusOr<T>)>(
        internal::AsioInitiation<T>{}, token, std::forward<Start>(start));
  }
};

}  // namespace velkora::sdk
