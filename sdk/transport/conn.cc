/*
 * Builds the state behind a connection handle, closes it, and keeps the table of method paths
 * registered on its channel. A path is looked up without a lock first and added under the
 * connection's lock on a miss. Close moves the channel out under that same lock, so nothing is
 * registered once it has gone. Close then works in two phases: it marks, cancels and collects
 * under the lock, and notifies and delivers after releasing it.
 */
#include "sdk/conn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "sdk/observe/observer.h"
#include "sdk/observe/platform_logs.h"
#include "sdk/observe/trace_config.h"
#include "sdk/transport/monitor.h"
#include "sdk/transport/completion.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/platform.h"

namespace velkora::sdk {
namespace internal {

Status ClosedStatus() {
  return Status(StatusCode::UNAVAILABLE, "connection closed");
}

struct MethodTable::Entry {
  // path must stay declared before method: members are initialised in declaration order, and
  // method is built from path.c_str().
  Entry(std::string_view p, grpc::internal::RpcMethod::RpcType t, std::size_t h,
        const std::shared_ptr<grpc::Channel>& channel)
      : path(p), type(t), hash(h), method(path.c_str(), t, channel) {}
  const std::string path;  // the registration's name points into it
  const grpc::internal::RpcMethod::RpcType type;
  const std::size_t hash;
  const grpc::internal::RpcMethod method;
};

struct MethodTable::Index {
  // Relaxed stores are enough here, because no reader can reach the slots until Add publishes the
  // index with a release store.
  explicit Index(std::size_t size) : mask(size - 1), slots(new std::atomic<const Entry*>[size]) {
    for (std::size_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  const std::size_t mask;  // size - 1, size a power of two
  const std::unique_ptr<std::atomic<const Entry*>[]> slots;
};

// Defined here because destroying the vectors needs Entry and Index to be complete types.
MethodTable::~MethodTable() = default;

// Eight bytes at a time, the last eight overlapping: a path costs a few
// multiplications, not a call.
std::size_t MethodTable::Hash(std::string_view path, grpc::internal::RpcMethod::RpcType type) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15u;
  const char* p = path.data();
  std::size_t n = path.size();
  // The kind takes the two low bits below the length, so one path under two kinds starts from
  // different seeds.
  std::uint64_t h = (n << 2 | static_cast<std::uint64_t>(type)) * kMul;
  auto mix = [&](std::uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  };
  if (n < 8) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word = word << 8 | static_cast<unsigned char>(p[i]);
    mix(word);
  } else {
    std::uint64_t word;
    // For 20 bytes the loop mixes bytes 0-7 and 8-15 and stops with n = 4; the final read then
    // takes bytes 12-19. With exactly 8 bytes the loop is skipped and the final read covers them.
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&word, p, 8);
      mix(word);
    }
    std::memcpy(&word, path.data() + path.size() - 8, 8);
    mix(word);
  }
  // Folds the high half into the low bits, which are the ones the index mask keeps.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

const MethodTable::Entry* MethodTable::Probe(const Index& index, std::size_t hash,
                                             std::string_view path,
                                             grpc::internal::RpcMethod::RpcType type) {
  // Half full at most: a free slot ends every probe.
  for (std::size_t i = hash & index.mask;; i = (i + 1) & index.mask) {
    // Pairs with the release store in Insert, so an entry seen here is seen fully built.
    const Entry* e = index.slots[i].load(std::memory_order_acquire);
    if (e == nullptr) return nullptr;
    if (e->hash == hash && e->type == type && e->path == path) return e;
  }
}

// The caller ensures that the entry is not in the index yet and that a slot is free; otherwise the
// search would not end or would store a duplicate.
void MethodTable::Insert(Index& index, const Entry* entry) {
  std::size_t i = entry->hash & index.mask;
  while (index.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & index.mask;
  index.slots[i].store(entry, std::memory_order_release);
}

const grpc::internal::RpcMethod* MethodTable::Find(std::string_view path,
                                                   grpc::internal::RpcMethod::RpcType type) const {
  const Index* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) return nullptr;
  const Entry* e = Probe(*index, Hash(path, type), path, type);
  return e != nullptr ? &e->method : nullptr;
}

const grpc::internal::RpcMethod* MethodTable::Add(std::string_view path,
                                                  grpc::internal::RpcMethod::RpcType type,
                                                  const std::shared_ptr<grpc::Channel>& channel) {
  const std::size_t hash = Hash(path, type);
  Index* index = indexes_.empty() ? nullptr : indexes_.back().get();
  if (index != nullptr) {
    // Looks again under the lock: two threads may both miss in Find, and the second must get the
    // first one's entry. Coming before the bound check, it also still finds known paths when the
    // kind is full.
    if (const Entry* e = Probe(*index, hash, path, type)) return &e->method;
  }
  if (per_kind_[type] >= kMaxPerKind) return nullptr;
  entries_.push_back(std::make_unique<Entry>(path, type, hash, channel));
  ++per_kind_[type];
  const Entry* added = entries_.back().get();
  // The new entry is already counted: with 16 slots the eighth still fits (16 > 16 is false),
  // while the ninth (18 > 16) moves all nine into 32 slots.
  if (index == nullptr || 2 * entries_.size() > index->mask + 1) {
    // A new index, filled before readers see it; the old one stays for the
    // readers still probing it.
    auto grown = std::make_unique<Index>(index == nullptr ? 16 : 2 * (index->mask + 1));
    for (const auto& e : entries_) Insert(*grown, e.get());
    index_.store(grown.get(), std::memory_order_release);
    indexes_.push_back(std::move(grown));
  } else {
    Insert(*index, added);
  }
  return &added->method;
}

const grpc::internal::RpcMethod* ConnState::Registered(std::string_view path,
                                                       grpc::internal::RpcMethod::RpcType type) {
  if (const grpc::internal::RpcMethod* found = methods.Find(path, type)) return found;
  std::lock_guard lock(mu);
  if (!channel) return nullptr;
  return methods.Add(path, type, channel);
}

Conn MakeConn(std::shared_ptr<grpc::Channel> channel, std::string target,
              std::shared_ptr<Observer> observer, std::shared_ptr<ConnMonitor> monitor) {
  PrimeHeapForReads();
  Conn conn;
  auto& state = ConnAccess::shared(conn);
  state = std::make_shared<ConnState>();
  state->channel = std::move(channel);
  state->target = std::move(target);
  state->observer = std::move(observer);
  state->monitor = std::move(monitor);
  // Comes last, once the state is filled in. The observer must not be null.
  if (state->observer->config().connection) ConnMonitor::Follow(state);
  return conn;
}

}  // namespace internal

Conn Conn::FromChannel(std::shared_ptr<grpc::Channel> channel, std::string target) {
  const internal::TraceConfig trace = internal::ReadTraceConfig();
  internal::PlatformLogs(trace);
  return internal::MakeConn(std::move(channel), std::move(target),
                            std::make_shared<internal::Observer>(trace), nullptr);
}

// Only the first Close does the work; a later one fails without waiting for the first one's
// deliveries.
Status Conn::Close() const {
  if (!state_) return Status(StatusCode::FAILED_PRECONDITION, "no connection to close");
  std::shared_ptr<grpc::Channel> dropped;
  std::vector<std::shared_ptr<internal::AsyncPending>> taken;
  std::vector<std::shared_ptr<internal::AsyncOpenStream>> streams;
  std::shared_ptr<internal::ConnMonitor> monitor;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) {
      return Status(StatusCode::FAILED_PRECONDITION, "connection is closing");
    }
    state_->closed = true;
    // Moved out rather than reset, so that the channel's destructor cannot run under the lock.
    dropped = std::move(state_->channel);
    monitor = state_->monitor;
    // Under the lock, so that no call's context is destroyed meanwhile; the
    // platform's cancellation only marks the call and runs no code of ours.
    state_->calls.ForEach([](grpc::ClientContext* call) { call->TryCancel(); });
    taken = state_->pending.TakeAll();
    // Counted in the same locked section that empties the pending set, so no outcome is ever seen
    // as neither pending nor being delivered.
    state_->delivering += static_cast<int>(taken.size());
    for (auto& [key, stream] : state_->open_streams) {
      // A stream already destroyed is skipped; the others are kept alive by these references until
      // EndClosed has run without the lock.
      if (auto open = stream.lock()) streams.push_back(std::move(open));
    }
  }
  if (monitor) monitor->Closed();
  for (auto& stream : streams) stream->EndClosed();
  streams.clear();
  // The channel dies with its last user: here, or when the calls that were
  // just cancelled return and release their guards.
  dropped.reset();
  internal::CompleteClosed(*state_, std::move(taken));
  return Status();
}

// Declared with the statistics (sdk/observe.h), kept where the connection is.
Statistics GetStatistics(const Conn& conn) {
  internal::ConnState* state = internal::ConnAccess::state(conn);
  if (state == nullptr || !state->observer) return {};
  return state->observer->Snapshot(state->target);
}

bool Conn::closed() const {
  // A handle without state counts as closed.
  if (!state_) return true;
  return state_->closed.load();
}

const std::string& Conn::target() const {
  // Static, so that the reference returned for a handle without state stays valid.
  static const std::string kNone;
  return state_ ? state_->target : kNone;
}

}  // namespace velkora::sdk
