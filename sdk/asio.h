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
// that the outcomes of a burst reach an io_context together). A coroutine of asio::use_awaitable resumes on its own
// executor (the thread running its io_context); a handler bound with
// asio::bind_executor runs there; a handler with no executor of its own runs
// on the library's completion thread, as the library's own callbacks do. A
// pending operation counts as work of that executor, so io_context::run does
// not return while one is pending; the executor's context must outlive it.
//
// Cancel through the operation's Context; Asio's per-operation cancellation
// slots are not connected. Close completes pending operations with
// Unavailable before it returns, and their handlers then run on their
// executors as usual.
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
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/system_executor.hpp>

#include "sdk/async.h"

namespace velkora::sdk {
namespace internal {

// On a completion thread, runs fn once the thread has no further event ready
// (a bounded wait), so that the outcomes handed to executors in one go wake
// each executor once; on any other thread, runs fn now.
void RunWhenIdle(Callback<void()> fn);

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
