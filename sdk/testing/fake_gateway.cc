/*
 * Runs a real gRPC server inside the test process and keeps a log of what clients send it. Start
 * builds a State on the heap: a private directory, freshly issued certificates, the handed-over
 * services, a fallback for other methods and the server itself. An interceptor sees each call
 * before its handler does and appends to the log in State, which gRPC threads write and test
 * threads read under one mutex. Connect dials the endpoint that Start filled in, and the
 * destructor stops the server before it removes the directory.
 */
#include "sdk/testing/fake_gateway.h"

#include <stdlib.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/server_interceptor.h>

#include "sdk/call/flatten.h"
#include "sdk/transport/platform.h"
#include "devcerts/devpki.h"

namespace velkora::sdk::testing {

// The mutex guards only calls; the other fields are filled in by Start and then stay as they are
// until the destructor. The interceptors keep a raw pointer to this object, so it must outlive the
// server.
struct FakeGateway::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<RecordedCall> calls;

  std::string dir;  // certificates and socket
  GatewayEndpoint endpoint;
  // The server uses these through raw pointers. They are declared before it, so that members
  // destroyed in reverse order let the server go first.
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::CallbackGenericService> unimplemented;
  std::unique_ptr<grpc::Server> server;

  // Returns the call's index rather than a pointer, because a later push_back may reallocate the
  // vector. Entries are only appended, so the index stays right.
  std::size_t Begin(RecordedCall call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    changed.notify_all();
    return calls.size() - 1;
  }
  // The first message is kept twice: after "a" and then "b", request is "a" and requests is {"a",
  // "b"}. The copy must come before the move.
  void AddRequest(std::size_t index, std::string request) {
    std::lock_guard lock(mu);
    RecordedCall& call = calls[index];
    if (call.requests.empty()) call.request = request;
    call.requests.push_back(std::move(request));
    changed.notify_all();
  }
};

namespace {

namespace exp = grpc::experimental;

// Records each call as it arrives: its path and metadata, then its requests.
// Every method is served with the encoded form of its messages (the service
// adapters and the fallback below all take grpc::ByteBuffer), so the request
// is a ByteBuffer.
class Recorder final : public exp::Interceptor {
 public:
  Recorder(FakeGateway::State* state, exp::ServerRpcInfo* info) : state_(state), info_(info) {}

  // Runs for several batches of one call, so each block asks which hook point was reached. The
  // metadata batch creates the log entry and later message batches add to it through index_.
  void Intercept(exp::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      RecordedCall call;
      call.method = info_->method() ? info_->method() : "";
      // gRPC's string_ref is not null-terminated, so the strings are built with explicit sizes.
      // Repeated keys each keep their own entry.
      for (const auto& [k, v] : *methods->GetRecvInitialMetadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      index_ = state_->Begin(std::move(call));
    }
    if (methods->QueryInterceptionHookPoint(exp::InterceptionHookPoints::POST_RECV_MESSAGE) &&
        index_) {
      // The message is null when a read ended without one, as when the client has finished
      // sending; nothing is recorded then.
      if (const auto* request = static_cast<const grpc::ByteBuffer*>(methods->GetRecvMessage())) {
        state_->AddRequest(*index_, velkora::sdk::internal::Flatten(*request));
      }
    }
    // Hands the batch on; without this the call would hang.
    methods->Proceed();
  }

 private:
  FakeGateway::State* state_;
  exp::ServerRpcInfo* info_;
  std::optional<std::size_t> index_;
};

class RecorderFactory final : public exp::ServerInterceptorFactoryInterface {
 public:
  explicit RecorderFactory(FakeGateway::State* state) : state_(state) {}
  // gRPC takes ownership of the returned interceptor and makes one per call, so index_ belongs to
  // a single call.
  exp::Interceptor* CreateServerInterceptor(exp::ServerRpcInfo* info) override {
    return new Recorder(state_, info);
  }

 private:
  FakeGateway::State* state_;
};

// Methods of services the test did not hand over: the request is read (and
// so recorded), then the call ends with Unimplemented.
class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnimplementedReactor(const std::string& method)
      : message_("method " + method + " is not served by this fake gateway") {
    StartRead(&in_);
  }
  // Finishes whether or not a message arrived, so a client that closes without sending still gets
  // its status.
  void OnReadDone(bool) override { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, message_)); }
  // OnDone is the last callback of a reactor, so it can free itself here.
  void OnDone() override { delete this; }

 private:
  std::string message_;
  grpc::ByteBuffer in_;
};

class Unimplemented final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnimplementedReactor(ctx->method());
  }
};

// Returns an empty string on success, otherwise the error text. Only what the client needs is
// written; the server's own key pair stays in memory.
std::string WriteFiles(const std::string& dir, const devpki::Authority& ca,
                       const devpki::KeyPair& app) {
  const std::pair<const char*, const std::string*> files[] = {
      {"box.crt", &ca.cert_pem()}, {"app.crt", &app.cert_pem}, {"app.key", &app.key_pem}};
  for (const auto& [name, data] : files) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *data;
    // Flushing here brings out write errors that would otherwise go unnoticed in the stream's
    // destructor.
    if (!out.flush()) return "cannot write " + path;
  }
  return "";
}

}  // namespace

StatusOr<std::unique_ptr<FakeGateway>> FakeGateway::Start(
    std::vector<std::unique_ptr<grpc::Service>> services) {
  internal::QuietPlatformLogs();
  std::unique_ptr<FakeGateway> fake(new FakeGateway());
  fake->state_ = std::make_unique<State>();
  State& state = *fake->state_;

  std::error_code ec;
  // mkdtemp replaces the trailing X's in place, so the pattern must be a writable string and holds
  // the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "vlk-fake-gateway-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    return Error(StatusCode::INTERNAL, "fake gateway: cannot make a private directory under " +
                                           std::filesystem::temp_directory_path(ec).string());
  }
  // Set only once the directory exists: from here on, an early return destroys fake, whose
  // destructor removes the directory.
  state.dir = pattern;
  state.endpoint = {.CAPath = state.dir + "/box.crt",
                    .APPKeyPath = state.dir + "/app.key",
                    .APPCertPath = state.dir + "/app.crt",
                    .Target = "unix://" + state.dir + "/gateway.sock"};

  // A CA of its own, the gateway's certificate and the application's.
  std::optional<devpki::Authority> ca;
  devpki::KeyPair server_pair, app;
  try {
    ca = devpki::Authority::Create("fake gateway CA");
    server_pair = ca->Issue({.common_name = "fake gateway", .dns_names = {"gateway.box.invalid"},
                             .server = true});
    app = ca->Issue({.common_name = "application under test", .dns_names = {}, .server = false});
  } catch (const std::exception& e) {
    return Error(StatusCode::INTERNAL, std::string("fake gateway: cannot make certificates: ") + e.what());
  }
  if (std::string error = WriteFiles(state.dir, *ca, app); !error.empty()) {
    return Error(StatusCode::INTERNAL, "fake gateway: " + error);
  }

  // A client must present a certificate issued by this CA, or the handshake fails.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = ca->cert_pem();
  tls.pem_key_cert_pairs.push_back({server_pair.key_pem, server_pair.cert_pem});

  grpc::ServerBuilder builder;
  const std::string listen = "unix:" + state.dir + "/gateway.sock";
  builder.AddListeningPort(listen, grpc::SslServerCredentials(tls));
  // Ownership moves to State before registration, since the builder keeps only raw pointers.
  state.services = std::move(services);
  for (const auto& service : state.services) {
    if (service) builder.RegisterService(service.get());
  }
  state.unimplemented = std::make_unique<Unimplemented>();
  // The generic service receives just the methods that no registered service claims.
  builder.RegisterCallbackGenericService(state.unimplemented.get());
  std::vector<std::unique_ptr<exp::ServerInterceptorFactoryInterface>> recorders;
  recorders.push_back(std::make_unique<RecorderFactory>(&state));
  builder.experimental().SetInterceptorCreators(std::move(recorders));
  state.server = builder.BuildAndStart();
  if (!state.server) {
    return Error(StatusCode::UNAVAILABLE,
                 "fake gateway: cannot serve on \"" + listen +
                     "\" (two services with the same name, or the socket cannot be made)");
  }
  return fake;
}

FakeGateway::~FakeGateway() {
  if (!state_) return;
  if (state_->server) {
    // Open calls are cancelled at once; then the handlers are waited for.
    state_->server->Shutdown(std::chrono::system_clock::now());
    // Returns once the handlers have finished, so none can touch the log or the services after
    // this.
    state_->server->Wait();
    state_->server.reset();
  }
  if (!state_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_->dir, ec);
  }
}

StatusOr<APIGateway> FakeGateway::Connect(const Context& ctx) const {
  return NewAPIGateway(ctx, state_->endpoint);
}

StatusOr<APIGateway> FakeGateway::Connect() const {
  return Connect(Context().WithTimeout(std::chrono::seconds(10)));
}

const GatewayEndpoint& FakeGateway::endpoint() const { return state_->endpoint; }

// Returns a copy taken under the lock, so later calls do not change it.
std::vector<RecordedCall> FakeGateway::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// A call counts as soon as its metadata arrives, so its requests may still be empty when this
// returns true. With n = 0 it returns true at once.
bool FakeGateway::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= n; });
}

}  // namespace velkora::sdk::testing
