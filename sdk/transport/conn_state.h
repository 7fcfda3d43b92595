// The shared state behind Conn handles, and what
// asynchronous operations leave in it for Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <grpcpp/impl/rpc_method.h>

#include "sdk/conn.h"
#include "sdk/observe/observer.h"
#include "sdk/status.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace velkora::sdk::internal {

// An outcome of an asynchronous operation that is due but not yet delivered.
// It sits in its connection's pending set; whoever takes it out of the set
// (the operation's own completion, or Close) delivers it.
class AsyncPending {
 public:
  virtual ~AsyncPending() = default;
  // Close took it: deliver Unavailable. Runs once, on a completion thread or
  // on the thread of a Close called from one.
  virtual void DeliverClosed() = 0;
};

// An asynchronous stream that is open. Close ends it even while nothing of it
// is pending, so that it lets go of the connection at once.
class AsyncOpenStream {
 public:
  virtual ~AsyncOpenStream() = default;
  // Runs on the thread of Close, with no lock held; runs no user code.
  virtual void EndClosed() = 0;
};

// A completion thread, as the connections whose outcomes it delivers see it.
struct Deliverer {
  // Set while the thread waits inside a Close for the completions of a
  // connection to return: a completion it is running goes no further until
  // that Close has returned.
  std::atomic<bool> in_close{false};
};
class ConnMonitor;

struct ConnState {
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;  // null once closed
  bool closed = false;
  std::unordered_set<grpc::ClientContext*> calls;
  std::string target;
  // Connection state and its reasons, and the handle of the socket watch
  // (sdk/transport/monitor.h, socket_watch.h).
  std::shared_ptr<ConnMonitor> monitor;

  // Asynchronous outcomes not yet taken, and how many taken ones are being
  // delivered right now, with the completion thread of each that has begun;
  // Close waits until the last of them has returned (CompleteClosed tells which
  // it does not wait for).
  std::unordered_map<AsyncPending*, std::shared_ptr<AsyncPending>> pending;
  int delivering = 0;
  std::vector<const Deliverer*> delivering_on;
  std::condition_variable delivered;
  std::unordered_map<AsyncOpenStream*, std::weak_ptr<AsyncOpenStream>> open_streams;
  // Method paths registered on the channel, per kind: the channel then
  // prepares their headers once instead of per call (see Method).
  std::map<std::string, std::unique_ptr<grpc::internal::RpcMethod>, std::less<>> methods[4];

  // The method path as registered on this connection's channel, registering
  // it on first use; it lives as long as the connection. Null once closed, or
  // past a bound that only a dispatcher with unbounded paths reaches.
  const grpc::internal::RpcMethod* Registered(std::string_view path,
                                              grpc::internal::RpcMethod::RpcType type);
  // The trace asked for when the connection was built, and its statistics.
  std::shared_ptr<Observer> observer;
};

struct ConnAccess {
  static ConnState* state(const Conn& conn) { return conn.state_.get(); }
  static std::shared_ptr<ConnState>& shared(Conn& conn) { return conn.state_; }
};

// A connection over channel, observed by observer (whose trace started with
// the dial), with the monitor of the dial (or null: one is made on first use).
// Under the `connection` trace its state is followed from here on.
Conn MakeConn(std::shared_ptr<grpc::Channel> channel, std::string target,
              std::shared_ptr<Observer> observer, std::shared_ptr<ConnMonitor> monitor);

// Unavailable: "connection closed".
Status ClosedStatus();

}  // namespace velkora::sdk::internal
