// Shared by the tests of the non-blocking operations: the outcomes a test
// receives with the threads they arrived on, and a stand-in that either
// answers raw bytes on every path or serves the message service.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "common/message.server.h"
#include "sdk/gateway.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {

inline std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every outcome of one kind of operation, with the thread it arrived on.
// Shared with the completions, so that a late one finds it alive and is
// counted.
template <class T>
class Outcomes {
 public:
  void Record(sdk::StatusOr<T> outcome) {
    std::thread::id id = std::this_thread::get_id();
    std::string name = ThreadName();
    if (delay_ > std::chrono::milliseconds(0)) std::this_thread::sleep_for(delay_);
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(outcome));
    threads_.push_back({id, std::move(name)});
    changed_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= n; });
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  sdk::StatusOr<T> at(size_t i) {
    std::lock_guard lock(mu_);
    return outcomes_.at(i);
  }
  bool AllOn(std::thread::id thread) {
    std::lock_guard lock(mu_);
    for (const Thread& t : threads_) {
      if (t.id != thread) return false;
    }
    return true;
  }
  // Every outcome so far arrived on a completion thread of the library, so
  // none inside the call that started it.
  bool AllOnCompletionThreads() {
    std::lock_guard lock(mu_);
    for (const Thread& t : threads_) {
      if (t.name != "vlk-completion") return false;
    }
    return true;
  }
  // Each completion takes this long, so a completion still running when the
  // test looks has not been counted yet.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }

 private:
  struct Thread {
    std::thread::id id;
    std::string name;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<sdk::StatusOr<T>> outcomes_;
  std::vector<Thread> threads_;
  std::chrono::milliseconds delay_{0};
};

inline apis::common::Msg MakeMsg(int64_t id) {
  apis::common::Msg m;
  m.set_id(id);
  m.set_title("message " + std::to_string(id));
  return m;
}

// A message service served through its descriptor table: LatestMessage
// sends the messages it is given, then ends with the given status.
class Messages final : public apis::common::MessageServiceServer {
 public:
  std::vector<apis::common::Msg> stream;
  sdk::Status end;

  sdk::Status LatestMessage(const google::protobuf::Empty&,
                            apis::common::MessageService_LatestMessageServer& out) override {
    for (const apis::common::Msg& m : stream) {
      if (sdk::Status s = out.Send(m); !s.ok()) return s;
    }
    return end;
  }
};

// A GatewayTest whose stand-in (mutual TLS) either answers raw bytes on
// every path or serves messages_ through the message service's table.
class ServedGatewayTest : public GatewayTest {
 protected:
  void OpenRaw(standin::Answer answer = {}) {
    standin::Options options = TlsOptions(TestPki().gateway);
    options.answer = std::move(answer);
    Connect(std::move(options));
  }
  void OpenServed() {
    service_ = apis::common::NewMessageServiceServerService(&messages_);
    standin::Options options = TlsOptions(TestPki().gateway);
    options.services = {service_.get()};
    Connect(std::move(options));
  }

  // GatewayTest::TearDown stops the stand-in before these go.
  Messages messages_;
  std::unique_ptr<grpc::Service> service_;
};

}  // namespace velkora::testing
