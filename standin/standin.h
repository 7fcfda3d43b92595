// A stand-in for the box's API gateway: a real gRPC server that answers any
// method path and records every call. Serves the tests, the benchmarks and
// anyone trying a program without a box.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "sdk/status.h"

namespace grpc {
class Service;
}

namespace velkora::standin {

// How the gateway answers a call: after the delay, the replies (raw encoded
// messages, in order), then the status. A unary call expects exactly one
// reply; a server-streaming call takes any number.
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> replies{std::string()};
  std::chrono::milliseconds delay{0};
  // Never answer: the call stays open until the client goes away.
  bool never = false;
  // Send the replies, then keep the call open until the client goes away
  // (a stream that stays open after its first messages).
  bool hold = false;
  // Read no request: the client's messages back up until its writes wait.
  bool stall = false;
  // Response metadata: sent with the first reply (or the status), and with
  // the status. A name ending in -bin takes any bytes.
  std::multimap<std::string, std::string> header;
  std::multimap<std::string, std::string> trailer;
};

// Calls of a bidirectional method of the registered schemas are answered
// request by request: each request, as it arrives, with the next reply (the
// last one again once they run out), then the status once the client has
// closed its side. Every other call is answered once the client has closed
// its side: a client stream's requests are all read first.

// What the gateway saw of one call.
struct RecordedCall {
  std::string method;
  std::string authority;
  std::vector<std::string> requests;  // raw bytes of each request message
  bool client_cert = false;           // the peer presented a verified certificate
  std::string client_subject;         // its subject, when it did
  std::multimap<std::string, std::string> metadata;
  bool cancelled = false;  // the client went away before the call was answered
  bool done = false;
};

struct Options {
  // "unix:/path", "unix-abstract:name" or "host:port" ("127.0.0.1:0" picks a port).
  std::string listen;
  // Mutual TLS when cert_pem is set: a client certificate is required and
  // verified against client_ca_pem. Plaintext otherwise.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
  Answer answer;                          // for every method path...
  std::map<std::string, Answer> answers;  // ...but these
  // Served through their own handlers; every other path gets an Answer.
  std::vector<grpc::Service*> services;
  // Called once per finished call (from a platform thread).
  std::function<void(const RecordedCall&)> on_done;
  // Keep every finished call for calls(); a gateway that only reports them
  // through on_done, and runs for long, does without.
  bool keep_calls = true;
};

class Gateway {
 public:
  static sdk::StatusOr<std::unique_ptr<Gateway>> Start(Options options);
  ~Gateway();

  // The port picked for a TCP listen address, else 0.
  int port() const;
  // Every call so far (only those still open when the gateway keeps no calls).
  std::vector<RecordedCall> calls() const;
  // Wait until at least n calls have started (or finished); false on timeout.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDone(std::size_t n, std::chrono::milliseconds timeout) const;

  void SetAnswer(const std::string& method, Answer answer);
  void SetDefaultAnswer(Answer answer);

  // Stops listening and ends calls still open.
  void Shutdown();

  struct State;

 private:
  Gateway() = default;
  std::unique_ptr<State> state_;
};

}  // namespace velkora::standin
