/*
 * Keeps a server stream going across failures: it opens the stream, hands each message to a
 * callback and, when the stream fails with a code the caller chose, opens it again. A blocking
 * loop and a callback-driven object do the same job, and both leave the choice after each ending
 * to one function, which either ends the follower with a status or gives the pause before the next
 * open. The context is bounded once at the start, so the time limit covers all the openings and
 * pauses together. The current pause and the last failure carry over from one stream to the next.
 */
#include "sdk/follow.h"

#include <chrono>
#include <optional>
#include <string>

#include "sdk/base/call_options.h"
#include "sdk/base/clock.h"
#include "sdk/call/stream.h"
#include "sdk/transport/state_wait.h"
#include "sdk/call/retry.h"
#include "sdk/transport/conn_state.h"

namespace velkora::sdk {
namespace internal {
namespace {

using std::chrono::milliseconds;
using Clock = SteadyClock;  // pauses and a stream's age are elapsed time

// A stream that fails this soon after opening, without a message, is opened
// again only after a pause: a gateway that refuses it at once is not asked in
// a tight loop.
constexpr auto kSettled = std::chrono::seconds(1);
constexpr milliseconds kFirstPause{50};
constexpr milliseconds kMaxPause{2000};

// The options of every open: the follower's own retry and bound stand for
// the retry option and the timeouts.
CallOptions WaitingOptions(const CallOptions& options) {
  // With the timeouts left in, each reopening would start its own time limit; the follower's
  // bounded context already holds the one for the whole run.
  CallOptions out = WithoutTimeouts(WithoutRetry(options));
  // Options apply in list order, so the last place lets this override a WaitForReady{false} from
  // the caller.
  out.push_back(opt::WaitForReady{});
  return out;
}

// What a follower does once a stream (or its opening) has ended.
struct Next {
  std::optional<Status> end;  // set: the follower ends with it
  milliseconds pause{0};      // else: the pause before the next open
};

// Chooses what follows an ended stream or a failed opening. pause is both input and output: the
// caller keeps it between calls, so that quick failures in a row wait longer and longer.
Next Decide(const Conn& conn, const Context& ctx, const Status& ended, bool was_open,
            bool delivered, Clock::time_point opened_at, CodeSet reopen_on,
            milliseconds& pause) {
  // The context and the connection come before the stream's own status: once the context has
  // ended, the follower ends with its error even if the stream's code is in reopen_on.
  if (Status err = ctx.Err(); !err.ok()) return {err, {}};
  if (conn.closed()) return {ClosedStatus(), {}};
  if (ended.ok() && was_open) return {Status(), {}};  // the gateway ended the stream
  if (ended.ok() || !reopen_on.contains(ended.code())) {
    return {ended, {}};
  }
  // opened_at is taken before the opening starts, so time spent waiting for the channel counts
  // towards kSettled too.
  if (delivered || Clock::now() - opened_at >= kSettled) {
    pause = milliseconds(0);
  } else {
    // Successive quick failures wait 50 ms, then about 100, about 200 and so on up to about 2000;
    // NextPause varies each step by up to 20 %, and the varied value is the base of the next.
    pause = pause.count() == 0 ? kFirstPause : NextPause(pause, 2.0, kMaxPause);
  }
  return {std::nullopt, pause};
}

// The asynchronous follower: one stream at a time, one Recv at a time.
class AsyncFollower : public std::enable_shared_from_this<AsyncFollower> {
 public:
  AsyncFollower(const Conn& conn, const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, const CallOptions& options,
                std::unique_ptr<google::protobuf::Message> scratch, FollowOpened opened,
                FollowMessage message, CodeSet reopen_on, Completion<void> done)
      : conn_(conn),
        ctx_(Bounded(ctx, options)),
        method_(method),
        request_(CopyOf(request)),
        options_(WaitingOptions(options)),
        scratch_(std::move(scratch)),
        opened_(std::move(opened)),
        message_(std::move(message)),
        reopen_on_(reopen_on),
        done_(std::move(done)) {}

  // Needs the object to be owned by a shared_ptr already: the callbacks hold self, which keeps the
  // follower alive between steps.
  void Open() {
    auto stream = PrepareStream(conn_, ctx_, method_, *request_, options_);
    stream_.emplace(stream);
    opened_at_ = Clock::now();
    delivered_ = false;
    StartStream(std::move(stream), [self = shared_from_this()](Status status) mutable {
      // A failed opening does not raise opens_, yet it becomes previous_: if stream 1 ends and one
      // reopening fails before the next succeeds, opened_ gets count 2 with the failed reopening's
      // status.
      if (!status.ok()) return self->Ended(std::move(status), false);
      ++self->opens_;
      if (self->opened_) self->opened_(StreamOpened{self->opens_, self->previous_});
      self->Read();
    });
  }

 private:
  void Read() {
    StartRecv(stream_->get(), scratch_.get(), [self = shared_from_this()](StatusOr<bool> got) {
      if (!got) return self->Ended(std::move(got).error(), true);
      if (!*got) return self->Ended(Status(), true);
      self->delivered_ = true;
      if (self->message_) self->message_(*self->scratch_);
      // The next receive starts only after message_ has returned, since both use the same
      // scratch_; a callback that keeps the message must copy it.
      self->Read();
    });
  }

  void Ended(Status ended, bool was_open) {
    stream_.reset();
    Next next = Decide(conn_, ctx_, ended, was_open, delivered_, opened_at_, reopen_on_, pause_);
    if (next.end) {
      auto done = std::move(done_);
      if (next.end->ok()) return done(StatusOr<void>());
      return done(std::move(*next.end));
    }
    // Moved only after Decide has read it.
    previous_ = std::move(ended);
    if (next.pause.count() == 0) return Open();
    StartChannelWait(conn_, ctx_, std::nullopt, Clock::now() + next.pause,
                     [self = shared_from_this()](Status status) {
                       if (status.ok()) return self->Open();
                       auto done = std::move(self->done_);
                       done(std::move(status));
                     });
  }

  Conn conn_;
  Context ctx_;
  std::string method_;
  std::shared_ptr<const google::protobuf::Message> request_;
  CallOptions options_;
  std::unique_ptr<google::protobuf::Message> scratch_;
  FollowOpened opened_;
  FollowMessage message_;
  CodeSet reopen_on_;
  Completion<void> done_;
  std::optional<StreamHandle> stream_;
  Clock::time_point opened_at_;
  bool delivered_ = false;
  int opens_ = 0;
  Status previous_;
  milliseconds pause_{0};
};

}  // namespace

Status FollowStream(const Conn& conn, const Context& given, std::string_view method,
                    const google::protobuf::Message& request, const CallOptions& options,
                    google::protobuf::Message& scratch, const FollowOpened& opened,
                    const FollowMessage& message, CodeSet reopen_on) {
  const std::string path(method);  // the platform keeps a pointer to it
  const Context ctx = Bounded(given, options);
  const CallOptions waiting = WaitingOptions(options);
  int opens = 0;
  Status previous;
  milliseconds pause{0};
  for (;;) {
    // Reset for each round, so a message from an earlier stream does not spare a later one its
    // pause.
    const auto opened_at = Clock::now();
    bool delivered = false;
    bool was_open = false;
    Status ended;
    if (auto stream = OpenServerStream(conn, ctx, path.c_str(), request, waiting); !stream) {
      ended = std::move(stream).error();
    } else {
      was_open = true;
      ++opens;
      if (opened) opened(StreamOpened{opens, previous});
      for (;;) {
        auto got = stream->RecvMsg(&scratch);
        if (!got) {
          ended = std::move(got).error();
          break;
        }
        // ended stays OK here, which Decide takes as the gateway's normal end of the stream.
        if (!*got) break;
        delivered = true;
        if (message) message(scratch);
      }
    }
    // The stream has gone out of scope by now, so no call is held open during the pause.
    Next next = Decide(conn, ctx, ended, was_open, delivered, opened_at, reopen_on, pause);
    if (next.end) return *next.end;
    previous = std::move(ended);
    if (next.pause.count() > 0 && !Pause(conn, ctx, next.pause)) {
      // A pause cut short means the context ended or the connection closed; the context's error is
      // preferred, as in Decide.
      if (Status err = ctx.Err(); !err.ok()) return err;
      return ClosedStatus();
    }
  }
}

void StartFollow(const Conn& conn, const Context& ctx, std::string_view method,
                 const google::protobuf::Message& request, const CallOptions& options,
                 std::unique_ptr<google::protobuf::Message> scratch, FollowOpened opened,
                 FollowMessage message, CodeSet reopen_on,
                 Completion<void> done) {
  std::make_shared<AsyncFollower>(conn, ctx, method, request, options, std::move(scratch),
                                  std::move(opened), std::move(message), reopen_on,
                                  std::move(done))
      ->Open();
}

}  // namespace internal

Status FollowServerStream(const Conn& conn, const Context& ctx, std::string_view method,
                          const google::protobuf::Message& request,
                          const google::protobuf::Message& response_prototype,
                          const Follower<google::protobuf::Message>& follower,
                          const CallOptions& options) {
  // An empty message of the prototype's concrete type, reused for each receive and freed on
  // return, so the reference given to follower.message must not be kept.
  std::unique_ptr<google::protobuf::Message> scratch(response_prototype.New());
  return internal::FollowStream(conn, ctx, method, request, options, *scratch, follower.opened,
                                follower.message, follower.reopen_on);
}

}  // namespace velkora::sdk
