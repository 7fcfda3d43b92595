#include "sdk/testing/streams.h"

#include <mutex>
#include <utility>

namespace velkora::sdk::testing::detail {
namespace {

// The stream behind the handles: its messages handed out in order, then its
// end, under one lock (a reader and a writer may run on two threads).
class Scripted final : public internal::StreamBody {
 public:
  Scripted(Messages messages, Status end, Sent sent)
      : messages_(std::move(messages)), end_(std::move(end)), sent_(std::move(sent)) {}

  StatusOr<bool> RecvMsg(google::protobuf::Message* message) override {
    std::lock_guard lock(mu_);
    if (next_ < messages_.size()) {
      message->CopyFrom(*messages_[next_++]);
      return true;
    }
    ended_ = true;
    if (!end_.ok()) return end_;
    return false;
  }

  Status SendMsg(const google::protobuf::Message& message) override {
    std::lock_guard lock(mu_);
    if (send_closed_) {
      return Status(StatusCode::FAILED_PRECONDITION, "the sending side of the stream is closed");
    }
    if (ended_ && !end_.ok()) {
      return Status(StatusCode::UNAVAILABLE,
                    "the stream no longer accepts messages: it has ended (its status says why)");
    }
    if (sent_) sent_(message);
    return Status();
  }

  Status CloseSend() override {
    std::lock_guard lock(mu_);
    send_closed_ = true;
    return Status();
  }

  StatusOr<Metadata> Header() override { return Metadata(); }
  Metadata Trailer() const override { return Metadata(); }
  const Context& context() const override { return ctx_; }

 private:
  std::mutex mu_;
  Messages messages_;
  size_t next_ = 0;
  Status end_;
  Sent sent_;
  bool ended_ = false;
  bool send_closed_ = false;
  Context ctx_;
};

}  // namespace

Stream ScriptedStream(Messages messages, Status end, Sent sent) {
  return Stream(std::make_unique<Scripted>(std::move(messages), std::move(end), std::move(sent)));
}

}  // namespace velkora::sdk::testing::detail
