/*
 * Answers gRPC calls on any path through one generic service, and records what each client sent.
 * AnyMethod makes a Reactor per call, which copies its answer, reads requests, writes replies and
 * ends with a status; its OnDone then closes the record, wakes waiters and runs on_done. Gateway
 * and the reactors share one State, guarded by its own mutex, while each Reactor guards its
 * progress flags with a second one; the two are never held together. Reactors keep a plain pointer
 * to State, so the server must be shut down and waited for before State goes.
 */
#include "standin/standin.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "sdk/generic.h"
#include "sdk/call/flatten.h"
#include "sdk/transport/platform.h"

namespace velkora::standin {

// Start fills in the answers and callbacks before the server runs. After that, mu guards the
// answers, the calls and the two counters, while on_done and port are no longer changed and are
// read without it.
struct Gateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Answer answer;
  std::map<std::string, Answer> answers;
  bool keep_calls = true;
  // Every call by the order it started in; once done, kept only when
  // keep_calls.
  std::map<std::size_t, RecordedCall> calls;
  // Both counters only grow. They are kept apart from the size of calls because finished records
  // may be erased, and the waits need totals since the start.
  std::size_t started = 0;
  std::size_t done = 0;
  std::function<void(const RecordedCall&)> on_done;
  // Declared before server so that it is destroyed after it: the server uses the registered
  // service for as long as it exists.
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // The returned index is the call's handle for AddRequest, MarkCancelled and MarkDone. The first
  // call gets 0, and as the map is sorted by index, walking it gives the calls in starting order.
  std::size_t Begin(RecordedCall call) {
    std::lock_guard lock(mu);
    const std::size_t index = started++;
    calls.emplace(index, std::move(call));
    changed.notify_all();
    return index;
  }
  void AddRequest(std::size_t index, std::string bytes) {
    std::lock_guard lock(mu);
    // The entry is present because only MarkDone may erase it, and that runs from OnDone, the
    // call's last reaction.
    calls.at(index).requests.push_back(std::move(bytes));
  }
  // Returns a copy, so a later SetAnswer affects only calls that have not fetched their answer
  // yet.
  Answer AnswerFor(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = answers.find(method);
    return it != answers.end() ? it->second : answer;
  }
  void MarkCancelled(std::size_t index) {
    std::lock_guard lock(mu);
    calls.at(index).cancelled = true;
  }
  void MarkDone(std::size_t index) {
    RecordedCall call;
    {
      std::lock_guard lock(mu);
      auto it = calls.find(index);
      it->second.done = true;
      if (keep_calls) {
        call = it->second;
      } else {
        call = std::move(it->second);
        calls.erase(it);
      }
      ++done;
      changed.notify_all();
    }
    // Called without the lock, on a record of its own, so the callback may use the gateway's
    // methods without deadlock. The waiters were notified before this, so WaitForDone can return
    // while the callback is still to run.
    if (on_done) on_done(call);
  }
};

namespace {

// Handles one call and deletes itself. The pending flags tell which operation is still out and
// will therefore carry the call on; when none is, OnCancel has to finish it. finished_ ensures
// that Finish is called once, as the platform requires.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Gateway::State* state, grpc::GenericCallbackServerContext* ctx) : state_(state) {
    RecordedCall call;
    call.method = ctx->method();
    call.authority = ctx->host();
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    if (auto auth = ctx->auth_context(); auth && auth->IsPeerAuthenticated()) {
      call.client_cert = true;
      for (const auto& v : auth->FindPropertyValues("x509_subject")) {
        call.client_subject.assign(v.data(), v.size());
      }
    }
    answer_ = state_->AnswerFor(call.method);
    // Response metadata has to be in place before the first write or the status sends it, so it is
    // added here, before anything is started.
    for (const auto& [k, v] : answer_.header) ctx->AddInitialMetadata(k, v);
    for (const auto& [k, v] : answer_.trailer) ctx->AddTrailingMetadata(k, v);
    // A bidirectional method of the registered schemas is answered request by
    // request; any other call once the client has closed its side.
    auto method = sdk::FindMethod(call.method);
    // A path the schemas do not know makes method empty, and the call is answered as a whole.
    per_request_ = method && (*method)->client_streaming() && (*method)->server_streaming();
    // Comes after the last use of call, which is moved away, and before the first read, whose
    // completion needs index_.
    index_ = state_->Begin(std::move(call));
    if (answer_.stall) return;  // OnCancel finishes the call
    read_pending_ = true;
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      state_->AddRequest(index_, velkora::sdk::internal::Flatten(in_));
      in_.Clear();
      if (per_request_ && !answer_.replies.empty() && !answer_.never) {
        // This request's reply (the last one for requests beyond them), then
        // the next request.
        bool cancelled;
        {
          // Clearing the read flag and setting the write flag under one lock leaves no moment in
          // which OnCancel could take the call for idle and finish it while a write is about to
          // start.
          std::lock_guard lock(mu_);
          read_pending_ = false;
          if (finished_) return;
          cancelled = cancelled_;
          write_pending_ = !cancelled;
          reading_after_write_ = !cancelled;
        }
        if (cancelled) {
          FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
          return;
        }
        // With two replies, successive requests see next_reply_ at 0, 1, 2, 3 and get replies 0,
        // 1, 1, 1. The subtraction cannot wrap, since an empty list was ruled out above.
        const std::size_t i = std::min(next_reply_++, answer_.replies.size() - 1);
        grpc::Slice slice(answer_.replies[i]);
        // Kept in a member because the buffer has to stay in place until OnWriteDone.
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
        return;
      }
      StartRead(&in_);
      return;
    }
    // The client closed its side (or went away): answer.
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      read_pending_ = false;
      // Request by request, the replies have gone: only the status is left.
      if (per_request_) next_reply_ = answer_.replies.size();
      if (finished_) return;
      cancelled = cancelled_;
      // Leaves no operation pending, so a later OnCancel finds the call idle and finishes it.
      if (!cancelled && answer_.never) return;
      // Set before the alarm is, so that neither OnCancel nor OnDone overlooks the callback that
      // still needs this object.
      if (!cancelled && answer_.delay.count() > 0) alarm_pending_ = true;
    }
    if (cancelled) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    if (answer_.delay.count() > 0) {
      alarm_.Set(std::chrono::system_clock::now() + answer_.delay, [this](bool fired) {
        if (fired) {
          WriteNext();
        } else {
          FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        }
        // Must stay last, since it may delete the reactor.
        AlarmDone();
      });
      return;
    }
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    bool read_next;
    {
      std::lock_guard lock(mu_);
      write_pending_ = false;
      // The exchange uses the mark up for this one write: a reply to a single request leads to the
      // next read, any other to the next reply or the status.
      read_next = std::exchange(reading_after_write_, false) && ok && !cancelled_;
      if (read_next) read_pending_ = true;
    }
    if (!ok) {
      FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
      return;
    }
    if (read_next) {
      StartRead(&in_);
      return;
    }
    WriteNext();
  }

  void OnCancel() override {
    // Recorded before anything can finish the call, because MarkDone may move the record out and
    // erase it.
    state_->MarkCancelled(index_);
    alarm_.Cancel();
    // A pending read or write completes with failure and finishes the call;
    // otherwise (never answering, or between steps) finish here.
    bool idle;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      idle = !read_pending_ && !write_pending_ && !alarm_pending_;
    }
    if (idle) FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    state_->MarkDone(index_);
    bool last;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      last = !alarm_pending_;
    }
    // Either this or AlarmDone deletes the object, whichever comes second: done_ and
    // alarm_pending_ are changed under the same lock, so just one of them sees the other finished.
    // The lock is released first, as the mutex is part of the object.
    if (last) delete this;
  }

 private:
  // Decisions are taken under mu_, platform operations are started outside it.
  void WriteNext() {
    const std::string* bytes = nullptr;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (next_reply_ < answer_.replies.size()) {
        bytes = &answer_.replies[next_reply_++];
        write_pending_ = true;
      } else if (answer_.hold && !cancelled_) {
        // The test of cancelled_ matters when the cancellation came during the last write:
        // OnCancel left the finish to that write, so waiting here would keep the call open for
        // good.
        return;  // OnCancel finishes the call
      } else {
        finished_ = true;
      }
    }
    if (bytes != nullptr) {
      grpc::Slice slice(*bytes);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
      return;
    }
    Finish(grpc::Status(answer_.code, answer_.message));
  }

  // Read, write, alarm and cancellation can all try to end the call; the first sets finished_ and
  // the rest return.
  void FinishOnce(const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  void AlarmDone() {
    bool last;
    {
      std::lock_guard lock(mu_);
      alarm_pending_ = false;
      last = done_;
    }
    if (last) delete this;
  }

  Gateway::State* state_;
  Answer answer_;
  std::size_t index_ = 0;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  std::size_t next_reply_ = 0;
  bool per_request_ = false;
  bool reading_after_write_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool alarm_pending_ = false;
  bool done_ = false;
};

class AnyMethod final : public grpc::CallbackGenericService {
 public:
  explicit AnyMethod(Gateway::State* state) : state_(state) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(state_, ctx);
  }

 private:
  Gateway::State* state_;
};

}  // namespace

sdk::StatusOr<std::unique_ptr<Gateway>> Gateway::Start(Options options) {
  sdk::internal::QuietPlatformLogs();
  // On the heap, so the addresses given to the service and the builder stay valid when ownership
  // passes to the Gateway.
  auto state = std::make_unique<State>();
  state->answer = std::move(options.answer);
  state->answers = std::move(options.answers);
  state->on_done = std::move(options.on_done);
  state->keep_calls = options.keep_calls;

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!options.cert_pem.empty()) {
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = options.client_ca_pem;
    tls.pem_key_cert_pairs.push_back({options.key_pem, options.cert_pem});
    creds = grpc::SslServerCredentials(tls);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen, creds, &state->port);
  // A limit of -1 means none, so large messages are not refused for their size.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  for (grpc::Service* service : options.services) builder.RegisterService(service);
  state->generic = std::make_unique<AnyMethod>(state.get());
  builder.RegisterCallbackGenericService(state->generic.get());
  state->server = builder.BuildAndStart();
  if (!state->server) {
    return sdk::Error(sdk::StatusCode::UNAVAILABLE,
                      "stand-in gateway cannot listen on \"" + options.listen + "\"");
  }
  std::unique_ptr<Gateway> gateway(new Gateway());
  gateway->state_ = std::move(state);
  return gateway;
}

Gateway::~Gateway() {
  Shutdown();
  // The handlers have returned, but the platform said so through its own,
  // uninstrumented synchronisation: taking the lock their last accesses
  // released shows ThreadSanitizer that they come before the state goes.
  std::lock_guard lock(state_->mu);
}

void Gateway::Shutdown() {
  if (state_->server) {
    // Open calls get 200 milliseconds to end and are then cancelled, which makes held or
    // never-answered ones finish through OnCancel. Wait returns once the handlers are done, and
    // the reset makes a second Shutdown, such as the destructor's, do nothing.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    state_->server->Wait();
    state_->server.reset();
  }
}

int Gateway::port() const { return state_->port; }

std::vector<RecordedCall> Gateway::calls() const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedCall> calls;
  calls.reserve(state_->calls.size());
  for (const auto& [index, call] : state_->calls) calls.push_back(call);
  return calls;
}

bool Gateway::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before waiting, so a count already reached returns at once; n is a
  // total since the start, not a number of further calls.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->started >= n; });
}

bool Gateway::WaitForDone(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->done >= n; });
}

void Gateway::SetAnswer(const std::string& method, Answer answer) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole answer for the path, which must be spelled as calls carry it, with the
  // leading slash.
  state_->answers[method] = std::move(answer);
}

void Gateway::SetDefaultAnswer(Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->answer = std::move(answer);
}

}  // namespace velkora::standin
