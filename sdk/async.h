// Non-blocking calls and streams.
//
// Every operation of the generated clients has a non-blocking form,
// AsyncNAME(ctx, request, token, options): the same context, request and call
// options as the blocking NAME, and the same StatusOr as its outcome, handed
// once to a completion token:
//
//   // a callback: any move-only callable taking the StatusOr
//   gateway->Box.AsyncQueryInfo(ctx, {}, [](sdk::StatusOr<common::BoxInfo> info) { ... });
//
//   // sdk::Await, inside a coroutine (sdk/task.h has a coroutine type)
//   sdk::StatusOr<common::BoxInfo> info = co_await gateway->Box.AsyncQueryInfo(ctx, {}, sdk::Await);
//
//   // Asio's tokens (use_awaitable, use_future, deferred, handlers), with sdk/asio.h
//
// A server stream opens with AsyncNAME, whose outcome is an AsyncStreamReader;
// its Recv(token) asks for one message at a time:
//
//   auto reader = co_await gateway->Message.AsyncLatestMessage(ctx, {}, sdk::Await);
//   while (reader) {
//     auto msg = co_await reader->Recv(sdk::Await);  // message, end (nullopt) or error
//     if (!msg || !*msg) break;
//     Show(**msg);
//   }
//
// Threads: the library runs completion threads for the whole process (one;
// SetCompletionThreads(N) below, or else VLK_COMPLETION_THREADS=N, read when
// the first connection opens, runs N), polling one gRPC completion queue
// that every call and stream shares, however many are open. Outcomes are
// delivered on those threads, never inside the call that started the
// operation, so a caller may hold its own lock. A coroutine resumes on the
// completion thread; keep completions short, as a blocked one holds back the
// others on its thread.
//
// Lifetimes:
//   - Close (or destroying the record) completes every pending operation on its
//     connection with Unavailable ("connection closed") before it returns, and no
//     completion of an operation started before it runs afterwards; an open
//     stream ends, and its next Recv gives Unavailable. Close may be called from
//     inside any completion, of its own record or another's. Do not hold, while
//     calling it, a lock that a completion takes.
//   - Completions already running when Close is called are waited for, with two
//     exceptions: those of the thread calling Close (they go on after it
//     returns), and, for a Close called from inside a completion, one that is
//     itself waiting in a Close on another completion thread (each would
//     otherwise wait for the other); that one goes on once its own Close has
//     returned.
//   - A completion may destroy the reader or the record it came from.
//   - Destroying a reader (or cancelling its context) ends its stream; a Recv
//     still pending then completes with Cancelled.
//   - Call options' after hooks (Header, Trailer, Peer) run on the completion
//     thread just before the outcome is delivered; an operation that Close
//     completed, or a stream whose reader is gone, runs none.
#pragma once

#include "sdk/config.h"

#include <concepts>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>

#include "sdk/callback.h"
#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"
#include "sdk/stream.h"  // the messages a handle receives

namespace velkora::sdk {

/// Sets how many completion threads the process runs (1 to 64; one unless
/// set), in place of VLK_COMPLETION_THREADS. Call it before the first
/// connection opens: InvalidArgument out of range, FailedPrecondition once the
/// threads run. More than one pays only for completions that block.
Status SetCompletionThreads(int threads);

/// The type-erased completion of an operation whose outcome is StatusOr<T>.
/// The library calls it exactly once, on a completion thread.
template <class T>
using Completion = Callback<void(StatusOr<T>)>;

/// The completion token for co_await: the operation returns an awaitable that
/// starts the operation when awaited and yields its StatusOr<T>.
struct AwaitToken {};
inline constexpr AwaitToken Await{};  ///< The token for co_await (see AwaitToken).

/// Extension point: how an operation whose outcome is StatusOr<T> is started
/// for a completion token of type Token (cv-ref removed), and what it returns.
///
///     template <class Start>
///     static auto Initiate(Token&& token, Start&& start);
///
/// start is a callable taking a Completion<T>: calling it (at most once, from
/// any thread, now or later) starts the operation, which then calls the
/// completion exactly once. It holds copies of everything the operation needs,
/// so a token may defer the start. The primary template serves callables
/// taking StatusOr<T> (it starts at once and returns void); the specialisation
/// below serves Await. Another header may add partial specialisations
/// constrained to its own token types (sdk/asio.h does for Asio's).
template <class Token, class T>
struct AsyncResult {
  static_assert(std::is_invocable_v<Token&, StatusOr<T>>,
                "a completion token is a callable taking the operation's StatusOr, sdk::Await, "
                "or a token of an included adapter such as sdk/asio.h");
  /// Starts the operation at once; the callable token is its completion.
  template <class Tok, class Start>
  static void Initiate(Tok&& token, Start&& start) {
    std::forward<Start>(start)(Completion<T>(std::forward<Tok>(token)));
  }
};

/// The awaitable of an operation started with Await: the operation starts when
/// it is awaited, and the coroutine resumes on the completion thread.
template <class T, class Start>
class [[nodiscard]] Awaitable {
 public:
  /// \cond
  explicit Awaitable(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    // The coroutine may resume (and destroy this awaitable) on a completion
    // thread before start returns: start runs from a local copy and nothing
    // here is touched after it.
    Start start = std::move(start_);
    std::move(start)(Completion<T>([this, coroutine](StatusOr<T> outcome) {
      result_.emplace(std::move(outcome));
      coroutine.resume();
    }));
  }
  StatusOr<T> await_resume() { return std::move(*result_); }
  /// \endcond

 private:
  Start start_;
  std::optional<StatusOr<T>> result_;
};

/// AsyncResult for Await: the operation returns an Awaitable.
template <class T>
struct AsyncResult<AwaitToken, T> {
  /// An Awaitable that starts the operation when it is awaited.
  template <class Tok, class Start>
  static auto Initiate(Tok&&, Start&& start) {
    return Awaitable<T, std::decay_t<Start>>(std::forward<Start>(start));
  }
};

/// Starts an operation with outcome StatusOr<T> for token: what every
/// asynchronous operation of the library returns.
template <class T, class Token, class Start>
auto AsyncInitiate(Token&& token, Start&& start) {
  return AsyncResult<std::decay_t<Token>, T>::Initiate(std::forward<Token>(token),
                                                       std::forward<Start>(start));
}

namespace internal {

// The library's side of asynchronous operations, behind the templates here.
class AsyncCall;
struct AsyncCallDeleter {
  void operator()(AsyncCall* call) const;
};
using PreparedCall = std::unique_ptr<AsyncCall, AsyncCallDeleter>;

// A message encoded for sending (defined where calls are made).
struct Outgoing;
struct OutgoingDelete {
  void operator()(Outgoing* message) const noexcept;
};
using EncodedWrite = std::unique_ptr<Outgoing, OutgoingDelete>;

// What an asynchronous stream handle runs on: a stream over a connection, or
// one a test made (sdk/testing/streams.h). Each operation hands done its
// outcome once, never inside the call, as the handles' operations say.
class AsyncBody {
 public:
  virtual ~AsyncBody() = default;
  // The next message into *message (kept alive by done): true when one
  // arrived, false at the end, or the error with which the stream ended.
  virtual void Recv(google::protobuf::Message* message, Callback<void(StatusOr<bool>)> done) = 0;
  // A client stream's end: closes the sending side if still open, reads the
  // one answer into *message, then the status: true once both came.
  virtual void Answer(google::protobuf::Message* message, Callback<void(StatusOr<bool>)> done) = 0;
  // Sends an encoded message: done gets OK once it is taken.
  virtual void Send(EncodedWrite message, Callback<void(Status)> done) = 0;
  // Closes the sending side.
  virtual void WritesDone(Callback<void(Status)> done) = 0;
  // The handle is gone: the stream ends.
  virtual void Abandon() = 0;
  // The connection whose settings encode its messages; none for a test's.
  virtual const Conn& conn() const = 0;
};

// A unary call with its request encoded (or the encoding error kept), ready
// to start. Nothing is sent before StartUnary.
PreparedCall PrepareUnary(const Conn& conn, const Context& ctx, std::string_view method,
                          const google::protobuf::Message& request, const CallOptions& options);
// Starts call; *response (kept alive by done) receives the answer, and done
// the call's status, once, on a completion thread.
void StartUnary(PreparedCall call, google::protobuf::Message* response,
                Callback<void(Status)> done);

// A server-streaming call ready to open, the same way.
std::shared_ptr<AsyncBody> PrepareStream(const Conn& conn, const Context& ctx,
                                           std::string_view method,
                                           const google::protobuf::Message& request,
                                           const CallOptions& options);
// A client-streaming (or, with bidi, bidirectional) call ready to open.
std::shared_ptr<AsyncBody> PrepareWritableStream(const Conn& conn, const Context& ctx,
                                                   std::string_view method,
                                                   const CallOptions& options, bool bidi);
// Opens the stream: done gets OK once it is open (a server stream's request
// sent), or the error.
void StartStream(std::shared_ptr<AsyncBody> stream, Callback<void(Status)> done);
// Reads the next message into *message (kept alive by done): true when one
// arrived, false at the end, or the error with which the stream ended.
void StartRecv(std::shared_ptr<AsyncBody> stream, google::protobuf::Message* message,
               Callback<void(StatusOr<bool>)> done);
// A client stream's end: closes the sending side if still open, reads the one
// answer into *message, then the status: true once both came, or the error.
void StartAnswer(std::shared_ptr<AsyncBody> stream, google::protobuf::Message* message,
                 Callback<void(StatusOr<bool>)> done);

// Encodes message for a Write on stream (at once: the caller's message need
// not outlive the call).
EncodedWrite EncodeForWrite(const std::shared_ptr<AsyncBody>& stream,
                            const google::protobuf::Message& message);
// Sends message: done gets OK once the platform has taken it, or the error.
void StartWrite(std::shared_ptr<AsyncBody> stream, EncodedWrite message,
                Callback<void(Status)> done);
// Closes the sending side.
void StartWritesDone(std::shared_ptr<AsyncBody> stream, Callback<void(Status)> done);
// The handle is gone: the stream ends.
void AbandonStream(AsyncBody& stream);

// A completion of a StatusOr<void> as one of a Status.
inline Callback<void(Status)> OnStatus(Completion<void> done) {
  return [done = std::move(done)](Status s) mutable {
    if (s.ok()) {
      done(StatusOr<void>());
    } else {
      done(std::move(s));
    }
  };
}

// The Write and WritesDone of the handles of client and bidirectional streams.
template <class Token>
auto AsyncWrite(const std::shared_ptr<AsyncBody>& stream,
                const google::protobuf::Message& request, Token&& token) {
  return AsyncInitiate<void>(
      std::forward<Token>(token),
      [stream, out = EncodeForWrite(stream, request)](Completion<void> done) mutable {
        StartWrite(std::move(stream), std::move(out), OnStatus(std::move(done)));
      });
}
template <class Token>
auto AsyncWritesDone(const std::shared_ptr<AsyncBody>& stream, Token&& token) {
  return AsyncInitiate<void>(std::forward<Token>(token), [stream](Completion<void> done) mutable {
    StartWritesDone(std::move(stream), OnStatus(std::move(done)));
  });
}

// An operation that fills holder's message: start(out, finish) starts it on
// out, and finish(Status) ends it. The outcome is holder.take() once finish
// gets OK, or the error. The holder waits on the heap, where out stays put.
template <class Result, class H, class Token, class Start>
auto AsyncFillInto(H holder, Token&& token, Start start) {
  return AsyncInitiate<Result>(
      std::forward<Token>(token),
      [start = std::move(start), holder = std::move(holder)](Completion<Result> done) mutable {
        auto box = std::make_unique<std::pair<H, Completion<Result>>>(std::move(holder),
                                                                       std::move(done));
        google::protobuf::Message* out = box->first.get();
        std::move(start)(out, [box = std::move(box)](Status status) mutable {
          if (status.ok()) {
            box->second(box->first.take());
          } else {
            box->second(std::move(status));
          }
        });
      });
}

// A unary call of call, its answer filled into holder's message.
template <class Result, class H, class Token>
auto AsyncUnaryInto(PreparedCall call, H holder, Token&& token) {
  return AsyncFillInto<Result>(std::move(holder), std::forward<Token>(token),
                               [call = std::move(call)](google::protobuf::Message* out,
                                                        auto finish) mutable {
                                 StartUnary(std::move(call), out, std::move(finish));
                               });
}

// A client stream's Finish: its answer filled into holder's message.
template <class Result, class H, class Token>
auto AsyncAnswerInto(const std::shared_ptr<AsyncBody>& stream, H holder, Token&& token) {
  return AsyncFillInto<Result>(
      std::move(holder), std::forward<Token>(token),
      [stream](google::protobuf::Message* out, auto finish) mutable {
        StartAnswer(std::move(stream), out,
                    [finish = std::move(finish)](StatusOr<bool> got) mutable {
                      finish(got ? Status() : std::move(got).error());
                    });
      });
}

// The next message of stream, read into make()'s holder: the outcome is its
// take(), Result() at the end, or the error.
template <class Result, class Make, class Token>
auto AsyncRecvInto(const std::shared_ptr<AsyncBody>& stream, Make make, Token&& token) {
  return AsyncInitiate<Result>(
      std::forward<Token>(token), [stream, make](Completion<Result> done) mutable {
        using H = decltype(make());
        auto box = std::make_unique<std::pair<H, Completion<Result>>>(make(), std::move(done));
        google::protobuf::Message* out = box->first.get();
        StartRecv(std::move(stream), out, [box = std::move(box)](StatusOr<bool> got) mutable {
          if (!got) {
            box->second(std::move(got).error());
          } else if (*got) {
            box->second(Result(box->first.take()));
          } else {
            box->second(Result());
          }
        });
      });
}

// Opens stream: the outcome is wrap(stream), the handle of the open stream,
// or the error that kept it from opening.
template <class Handle, class Wrap, class Token>
auto AsyncOpen(std::shared_ptr<AsyncBody> stream, Wrap wrap, Token&& token) {
  return AsyncInitiate<Handle>(
      std::forward<Token>(token),
      [stream = std::move(stream), wrap](Completion<Handle> done) mutable {
        auto opened = stream;
        StartStream(std::move(opened), [stream = std::move(stream), wrap,
                                        done = std::move(done)](Status status) mutable {
          if (status.ok()) {
            done(wrap(std::move(stream)));
          } else {
            done(std::move(status));
          }
        });
      });
}

// The typed unary call of the generated clients.
template <class Response, class Token>
auto AsyncUnary(const Conn& conn, const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, Token&& token,
                const CallOptions& options) {
  return AsyncUnaryInto<Response>(PrepareUnary(conn, ctx, method, request, options),
                                  Holder<Response>{}, std::forward<Token>(token));
}

// A reader's hold on its stream: moving it hands the stream on; destroying
// it, or assigning over it, ends the stream.
class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<AsyncBody> stream) : stream_(std::move(stream)) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& other) noexcept {
    if (this != &other) {
      Abandon();
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  ~StreamHandle() { Abandon(); }
  // Null once moved from.
  const std::shared_ptr<AsyncBody>& get() const { return stream_; }

 private:
  void Abandon() {
    if (stream_) AbandonStream(*stream_);
    stream_.reset();
  }
  std::shared_ptr<AsyncBody> stream_;
};

}  // namespace internal

/// Reader of a server-streaming call that yields messages of type T. With T =
/// google::protobuf::Message (AsyncMessageReader, sdk/generic.h) it reads a
/// call by path, each message a new one of the prototype's type. Move-only;
/// destroying it ends the stream. One Recv at a time: the next message is
/// read from the connection only when asked for, so a slow reader holds the
/// server back instead of making the library buffer.
template <class T>
class AsyncStreamReader {
 public:
  /// The message type; google::protobuf::Message for a call by path.
  using message_type = T;
  /// What one Recv yields: std::optional<T>, or for a call by path a
  /// std::unique_ptr to the message; empty at the end of the stream.
  using Received = typename internal::MessageOf<T>::Received;

  /// \cond
  explicit AsyncStreamReader(std::shared_ptr<internal::AsyncBody> stream,
                             internal::MessageOf<T> kind = {})
      : stream_(std::move(stream)), kind_(std::move(kind)) {}
  /// \endcond
  AsyncStreamReader(AsyncStreamReader&&) noexcept = default;  ///< Takes over the stream.
  /// Ends this reader's stream and takes over other's.
  AsyncStreamReader& operator=(AsyncStreamReader&&) noexcept = default;

  /// The next message (StatusOr<Received>), empty (std::nullopt, or nullptr
  /// for a call by path) at the end of the stream (the server closed it with
  /// OK), or the error with which the stream ended; once ended, every Recv
  /// gives that end again. A message that cannot be decoded ends the stream
  /// with Internal. A second Recv while one is pending fails with
  /// FailedPrecondition.
  template <class Token>
  auto Recv(Token&& token) {
    return internal::AsyncRecvInto<Received>(
        stream_.get(), [kind = kind_] { return kind.Make(); }, std::forward<Token>(token));
  }

 protected:
  /// \cond
  internal::StreamHandle stream_;
  internal::MessageOf<T> kind_;
  /// \endcond
};

/// Reader-writer of a bidirectional call that sends requests of type In and
/// yields messages of type Out (AsyncMessageReaderWriter for calls by path):
/// Recv as for AsyncStreamReader. Move-only; destroying it ends the stream. A
/// Recv and a Write (or WritesDone) may be pending at the same time, one of
/// each.
template <class In, class Out>
class AsyncStreamReaderWriter : public AsyncStreamReader<Out> {
 public:
  using AsyncStreamReader<Out>::AsyncStreamReader;

  /// Sends one request (encoded at once, so request need not outlive the
  /// call; invalid UTF-8 fails with Internal and sends nothing). The outcome
  /// (StatusOr<void>) comes once gRPC has taken the message, so a writer that
  /// waits for it before the next Write is held back by a slow server. Fails
  /// once the call has ended (Recv then gives its status).
  template <class Token>
  auto Write(const In& request, Token&& token) {
    return internal::AsyncWrite(this->stream_.get(), request, std::forward<Token>(token));
  }
  /// No more requests (StatusOr<void>).
  template <class Token>
  auto WritesDone(Token&& token) {
    return internal::AsyncWritesDone(this->stream_.get(), std::forward<Token>(token));
  }
};

/// Writer of a client-streaming call that sends requests of type In and ends
/// with one answer of type Out (AsyncMessageWriter for calls by path, whose
/// answer is a new message of the prototype's type): Write and WritesDone as
/// for AsyncStreamReaderWriter, then Finish. Move-only; destroying it ends the
/// call.
template <class In, class Out>
class AsyncStreamWriter : private AsyncStreamReaderWriter<In, Out> {
  using Base = AsyncStreamReaderWriter<In, Out>;

 public:
  /// The answer Finish gives: an Out, or for a call by path a
  /// std::unique_ptr to the message.
  using Answer = typename internal::MessageOf<Out>::Answer;

  using Base::Base;
  using Base::Write;
  using Base::WritesDone;

  /// Closes the sending side if still open, then the answer or the error with
  /// which the call ended. Not while a Write is pending (FailedPrecondition).
  template <class Token>
  auto Finish(Token&& token) {
    return internal::AsyncAnswerInto<Answer>(this->stream_.get(), this->kind_.Make(),
                                             std::forward<Token>(token));
  }
};

namespace internal {

// Opens a prepared stream as a Handle receiving messages as kind says.
template <class Handle, class Kind, class Token>
auto AsyncOpenAs(std::shared_ptr<AsyncBody> stream, Kind kind, Token&& token) {
  return AsyncOpen<Handle>(
      std::move(stream),
      [kind](std::shared_ptr<AsyncBody> opened) { return Handle(std::move(opened), kind); },
      std::forward<Token>(token));
}

// The typed stream openings of the generated clients, one per kind.
template <class Response, class Token>
auto AsyncServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                       const google::protobuf::Message& request, Token&& token,
                       const CallOptions& options) {
  return AsyncOpenAs<AsyncStreamReader<Response>>(
      PrepareStream(conn, ctx, method, request, options), MessageOf<Response>{},
      std::forward<Token>(token));
}
template <class Request, class Response, class Token>
auto AsyncClientStream(const Conn& conn, const Context& ctx, std::string_view method,
                       Token&& token, const CallOptions& options) {
  return AsyncOpenAs<AsyncStreamWriter<Request, Response>>(
      PrepareWritableStream(conn, ctx, method, options, false), MessageOf<Response>{},
      std::forward<Token>(token));
}
template <class Request, class Response, class Token>
auto AsyncBidiStream(const Conn& conn, const Context& ctx, std::string_view method,
                     Token&& token, const CallOptions& options) {
  return AsyncOpenAs<AsyncStreamReaderWriter<Request, Response>>(
      PrepareWritableStream(conn, ctx, method, options, true), MessageOf<Response>{},
      std::forward<Token>(token));
}

}  // namespace internal
}  // namespace velkora::sdk
