#include "sdk/testing/streams.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "sdk/call/call_core.h"

namespace velkora::sdk::testing::detail {
namespace {

// What a test's stream does, the same for a blocking and an asynchronous
// one: its messages handed out in order, then its end, under one lock (a
// reader and a writer may run on two threads).
class Script {
 public:
  Script(Messages messages, Status end) : messages_(std::move(messages)), end_(std::move(end)) {}

  // The next message into *message: true, or false (or the error) at the end.
  StatusOr<bool> Next(google::protobuf::Message* message) {
    std::lock_guard lock(mu_);
    return NextLocked(message);
  }

  // A client stream's answer: closes the sending side, then Next, once.
  StatusOr<bool> Answer(google::protobuf::Message* message) {
    std::lock_guard lock(mu_);
    send_closed_ = true;
    if (answered_) return Status(StatusCode::FAILED_PRECONDITION, "the call has finished already");
    answered_ = true;
    return NextLocked(message);
  }

  // Whether a message may be sent now; sent (when set) takes it under the lock.
  template <class Send>
  Status Accept(Send&& send) {
    std::lock_guard lock(mu_);
    if (send_closed_) {
      return Status(StatusCode::FAILED_PRECONDITION, "the sending side of the stream is closed");
    }
    if (ended_ && !end_.ok()) {
      return Status(StatusCode::UNAVAILABLE,
                    "the stream no longer accepts messages: it has ended (its status says why)");
    }
    send();
    return Status();
  }

  void CloseSend() {
    std::lock_guard lock(mu_);
    send_closed_ = true;
  }

 private:
  StatusOr<bool> NextLocked(google::protobuf::Message* message) {
    if (next_ < messages_.size()) {
      message->CopyFrom(*messages_[next_++]);
      return true;
    }
    ended_ = true;
    if (!end_.ok()) return end_;
    return false;
  }

  std::mutex mu_;
  Messages messages_;
  size_t next_ = 0;
  Status end_;
  bool ended_ = false;
  bool send_closed_ = false;
  bool answered_ = false;
};

// The blocking stream behind the handles.
class Scripted final : public internal::StreamBody {
 public:
  Scripted(Messages messages, Status end, Sent sent)
      : script_(std::move(messages), std::move(end)), sent_(std::move(sent)) {}

  StatusOr<bool> RecvMsg(google::protobuf::Message* message) override {
    return script_.Next(message);
  }
  Status SendMsg(const google::protobuf::Message& message) override {
    return script_.Accept([&] {
      if (sent_) sent_(message);
    });
  }
  Status CloseSend() override {
    script_.CloseSend();
    return Status();
  }
  StatusOr<Metadata> Header() override { return Metadata(); }
  Metadata Trailer() const override { return Metadata(); }
  const Context& context() const override { return ctx_; }

 private:
  Script script_;
  Sent sent_;
  Context ctx_;
};

// Where the asynchronous streams' outcomes are delivered: one thread for the
// process, in the order they were posted. It lives until the process ends.
class Deliveries {
 public:
  static Deliveries& Get() {
    static Deliveries* deliveries = new Deliveries;  // never destroyed: its thread may be running
    return *deliveries;
  }

  void Post(Callback<void()> outcome) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(outcome));
    }
    ready_.notify_one();
  }

 private:
  Deliveries() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Callback<void()> next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      next();
      next = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Callback<void()>> queue_;
};

template <class T>
void Deliver(Callback<void(T)> done, T outcome) {
  Deliveries::Get().Post([done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  });
}

// The asynchronous stream behind the handles: each outcome delivered by
// Deliveries.
class ScriptedAsync final : public internal::AsyncBody {
 public:
  ScriptedAsync(Messages messages, Status end, SentBytes sent)
      : script_(std::move(messages), std::move(end)), sent_(std::move(sent)) {}

  void Recv(google::protobuf::Message* message, Callback<void(StatusOr<bool>)> done) override {
    Deliver(std::move(done), script_.Next(message));
  }
  void Answer(google::protobuf::Message* message, Callback<void(StatusOr<bool>)> done) override {
    Deliver(std::move(done), script_.Answer(message));
  }
  void Send(internal::EncodedWrite message, Callback<void(Status)> done) override {
    Status outcome = std::move(message->status);
    if (outcome.ok()) {
      outcome = script_.Accept([&] {
        if (sent_) sent_(message->payload);
      });
    }
    Deliver(std::move(done), std::move(outcome));
  }
  void WritesDone(Callback<void(Status)> done) override {
    script_.CloseSend();
    Deliver(std::move(done), Status());
  }
  void Abandon() override {}
  const Conn& conn() const override { return none_; }

 private:
  Script script_;
  SentBytes sent_;
  const Conn none_;
};

}  // namespace

Stream ScriptedStream(Messages messages, Status end, Sent sent) {
  return Stream(std::make_unique<Scripted>(std::move(messages), std::move(end), std::move(sent)));
}

std::shared_ptr<internal::AsyncBody> ScriptedAsyncStream(Messages messages, Status end,
                                                         SentBytes sent) {
  return std::make_shared<ScriptedAsync>(std::move(messages), std::move(end), std::move(sent));
}

}  // namespace velkora::sdk::testing::detail
