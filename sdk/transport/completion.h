// The completion queue of the process, the threads that poll it, and the
// exactly-once delivery of asynchronous outcomes. It sits with the connection
// because Close delivers what it takes from a connection through it, and the
// connection monitor waits on it.
//
// Exactly-once delivery: an operation that owes its caller an outcome sits in
// its connection's pending set. Whoever takes it out of the set delivers it:
// the operation itself when its platform event arrives (Take, then RunTaken),
// or Close (which completes it with Unavailable: AsyncPending::DeliverClosed).
// Deliveries are counted on the connection while they run, so Close can wait
// until none runs any more (CompleteClosed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/callback.h"
#include "sdk/conn.h"
#include "sdk/transport/conn_state.h"
#include "sdk/status.h"

namespace grpc {
class CompletionQueue;
}

namespace velkora::sdk::internal {

// An event source on the completion queue.
class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// How many completion threads to run, asked before they start
// (SetCompletionThreads in sdk/async.h).
Status AskCompletionThreads(int threads);
// The queue every asynchronous operation of the process uses.
grpc::CompletionQueue* CompletionQueue();
// tag, as the platform's tag for an operation on the queue.
void* HandOver(Tag* tag);
// Runs fn on a completion thread, soon.
void Post(Callback<void()> fn);
// Whether this thread is a completion thread.
bool OnCompletionThread();
// On a completion thread, runs fn there once the queue has no event ready
// (or after a bounded number of further events), so that hand-offs to other
// threads go out together; on any other thread, runs fn now. Declared for
// programs in sdk/asio.h.
void RunWhenIdle(Callback<void()> fn);
// On a completion thread, runs fn there once delay has passed (or a little
// more, never less), whether or not the queue has events meanwhile; on any
// other thread, runs fn now. For a look at whether something the platform
// usually does within that time has happened.
void RunAfter(std::chrono::microseconds delay, Callback<void()> fn);

// Puts p in conn's pending set; false (and nothing done) once conn is closed.
bool Register(ConnState* conn, std::shared_ptr<AsyncPending> p);
// Takes p out of conn's pending set: true when it was there, and the caller
// then delivers it through RunTaken. The caller holds its own reference.
bool Take(ConnState* conn, AsyncPending* p);
// Ends the count of a delivery that Take began on this thread.
void Delivered(ConnState* conn);

// Runs the delivery of an outcome taken from conn on this thread, then
// uncounts it. No lock of the library is held while fn runs.
template <class F>
void RunTaken(ConnState* conn, F&& fn) {
  std::forward<F>(fn)();
  Delivered(conn);
}

// fn receives outcome from a completion thread, soon, or Unavailable if Close
// comes first: for an outcome known before anything was sent.
void DeliverSoon(const Conn& conn, Status outcome, Callback<void(Status)> fn);
// A stream's end (OK: no more messages) as a Recv's outcome, the same way.
void DeliverEnd(const Conn& conn, Callback<void(StatusOr<bool>)> done, Status end);

// Delivers the outcomes Close took from conn (already counted in
// conn.delivering) and waits until no completion of conn runs any more on
// another thread.
void CompleteClosed(ConnState& conn, std::vector<std::shared_ptr<AsyncPending>> taken);


}  // namespace velkora::sdk::internal
