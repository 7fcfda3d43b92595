// The shared state behind Conn handles, and what
// asynchronous operations leave in it for Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

class AsyncPending;

// An outcome's place in its connection's pending set, under the connection's
// lock: its neighbours, and the set's reference to it while it is there.
struct PendingLink {
  PendingLink* prev = nullptr;
  PendingLink* next = nullptr;
  std::shared_ptr<AsyncPending> held;
};

// An outcome of an asynchronous operation that is due but not yet delivered.
// It sits in its connection's pending set; whoever takes it out of the set
// (the operation's own completion, or Close) delivers it.
class AsyncPending {
 public:
  virtual ~AsyncPending() = default;
  // Close took it: deliver Unavailable. Runs once, on a completion thread or
  // on the thread of a Close called from one.
  virtual void DeliverClosed() = 0;

  PendingLink pending_link;
};

// The outcomes of a connection not yet taken: a ring through a sentinel, each
// linked through its own PendingLink, so that adding and taking one allocates
// nothing.
class PendingSet {
 public:
  PendingSet() { head_.prev = head_.next = &head_; }
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet() { TakeAll(); }

  // Puts p in the set; one already there stays as it is.
  void Add(std::shared_ptr<AsyncPending> p) {
    PendingLink& link = p->pending_link;
    if (link.next != nullptr) return;
    link.prev = head_.prev;
    link.next = &head_;
    head_.prev->next = &link;
    head_.prev = &link;
    link.held = std::move(p);
  }
  // Takes p out of the set: the set's reference, or null when p was not in it.
  std::shared_ptr<AsyncPending> Take(AsyncPending* p) {
    PendingLink& link = p->pending_link;
    if (link.next == nullptr) return nullptr;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    return std::move(link.held);
  }
  // Takes every one out, in the order they came.
  std::vector<std::shared_ptr<AsyncPending>> TakeAll() {
    std::vector<std::shared_ptr<AsyncPending>> taken;
    while (head_.next != &head_) taken.push_back(Take(head_.next->held.get()));
    return taken;
  }

 private:
  PendingLink head_;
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

// A call in flight, linked into its connection's list while its guard
// (sdk/call/call_guard.h) holds it there; the guard does not move meanwhile.
struct CallLink {
  grpc::ClientContext* call = nullptr;
  CallLink* prev = nullptr;
  CallLink* next = nullptr;
};

// The calls in flight on a connection: a ring through a sentinel, so that a
// call joins and leaves it without allocating. Not synchronised: the
// connection's lock guards it.
class CallList {
 public:
  CallList() { head_.prev = head_.next = &head_; }
  CallList(const CallList&) = delete;
  CallList& operator=(const CallList&) = delete;

  void Add(CallLink* link) {
    link->prev = head_.prev;
    link->next = &head_;
    head_.prev->next = link;
    head_.prev = link;
  }
  void Remove(CallLink* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->prev = link->next = nullptr;
  }
  template <class F>
  void ForEach(F f) const {
    for (const CallLink* l = head_.next; l != &head_; l = l->next) f(l->call);
  }

 private:
  CallLink head_;
};

// The methods registered on a connection's channel (the channel then
// prepares their headers once, not per call), keyed by path and kind: found
// without a lock, added under the connection's lock. Entries are never
// removed and never move; the index is an open-addressed hash table that is
// replaced by one twice its size as it fills, the replaced ones kept until
// the table goes, so that a reader holding one is never left with freed
// memory. At most kMaxPerKind paths of each kind.
class MethodTable {
 public:
  static constexpr std::size_t kMaxPerKind = 1024;

  MethodTable() = default;
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;
  ~MethodTable();

  // The registration of path for kind, or null. Takes no lock.
  const grpc::internal::RpcMethod* Find(std::string_view path,
                                        grpc::internal::RpcMethod::RpcType type) const;
  // Registers path for kind on channel, or finds it registered; null past the
  // bound. Callers serialise Add (the connection's lock).
  const grpc::internal::RpcMethod* Add(std::string_view path,
                                       grpc::internal::RpcMethod::RpcType type,
                                       const std::shared_ptr<grpc::Channel>& channel);

 private:
  struct Entry;
  struct Index;
  static std::size_t Hash(std::string_view path, grpc::internal::RpcMethod::RpcType type);
  static const Entry* Probe(const Index& index, std::size_t hash, std::string_view path,
                            grpc::internal::RpcMethod::RpcType type);
  static void Insert(Index& index, const Entry* entry);

  std::atomic<const Index*> index_{nullptr};
  // Under the caller's lock: every entry, every index published, per kind.
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::unique_ptr<Index>> indexes_;
  std::size_t per_kind_[4] = {};
};

struct ConnState {
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;  // null once closed
  // Set under mu, by Close; read under mu where a decision must not race
  // Close (a call's registration), and without it where a late answer is
  // harmless (what a cancelled call reports).
  std::atomic<bool> closed{false};
  // The calls in flight, under mu: Close cancels each.
  CallList calls;
  std::string target;
  // Connection state and its reasons, and the handle of the socket watch
  // (sdk/transport/monitor.h, socket_watch.h).
  std::shared_ptr<ConnMonitor> monitor;

  // Asynchronous outcomes not yet taken, and how many taken ones are being
  // delivered right now, with the completion thread of each that has begun;
  // Close waits until the last of them has returned (CompleteClosed tells which
  // it does not wait for).
  PendingSet pending;
  int delivering = 0;
  std::vector<const Deliverer*> delivering_on;
  std::condition_variable delivered;
  std::unordered_map<AsyncOpenStream*, std::weak_ptr<AsyncOpenStream>> open_streams;
  // Method paths registered on the channel, looked up without the lock.
  MethodTable methods;

  // The method path as registered on this connection's channel, registering
  // it on first use (under mu); it lives as long as the connection. Null when
  // it cannot be registered: the connection is closed, or the table is past a
  // bound that only a dispatcher with unbounded paths reaches. A path
  // registered before Close is still found after it; it is used only on the
  // channel a call's guard holds, and the guard of a closed connection holds
  // none.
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
