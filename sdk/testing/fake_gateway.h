// An in-process fake of the box's API gateway for an application's unit
// tests: a real gRPC server speaking mutual TLS on a private Unix socket, with
// certificates it makes for itself, serving the server implementations (or
// GoogleMock mocks) a test hands it. Every other method answers Unimplemented.
//
//   MockBoxServiceServer box;
//   auto fake = FakeGateway::Start(NewBoxServiceServerService(&box));
//   auto gateway = (*fake)->Connect();
//   EXPECT_CALL(box, QueryInfo).WillOnce(Return(info));
//   gateway->Box.QueryInfo(ctx, {});
#pragma once

#include "sdk/config.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "sdk/call_options.h"
#include "sdk/context.h"
#include "sdk/gateway.h"
#include "sdk/status.h"

namespace grpc {
class Service;
}

namespace velkora::sdk::testing {

/// What the fake gateway received in one call.
struct RecordedCall {
  std::string method;  ///< "/velkora.apis.common.BoxService/QueryInfo"
  std::string request;  ///< the (first) request message, encoded as it travelled
  /// Every request message, in the order they arrived: one for a unary call
  /// or a server stream, as many as the client sent for the other kinds.
  std::vector<std::string> requests;
  Metadata metadata;    ///< the request metadata, the platform's own entries included
};

/// An in-process fake of the box's API gateway for unit tests (see the top
/// of sdk/testing/fake_gateway.h): serves the services a test hands it over
/// mutual TLS on a private Unix socket, and records every call.
class FakeGateway {
 public:
  /// Makes the certificates, listens and serves services, as made by the
  /// generated New...ServerService functions; the implementations behind them
  /// must outlive the fake gateway.
  static StatusOr<std::unique_ptr<FakeGateway>> Start(
      std::vector<std::unique_ptr<grpc::Service>> services);
  /// Start with the services as separate arguments.
  template <class... Services>
  static StatusOr<std::unique_ptr<FakeGateway>> Start(std::unique_ptr<Services>... services) {
    std::vector<std::unique_ptr<grpc::Service>> all;
    (all.push_back(std::move(services)), ...);
    return Start(std::move(all));
  }

  /// Stops serving: calls and streams still open end (the client sees them
  /// fail), handlers are waited for, the socket and certificates are removed.
  /// A streaming handler must therefore stop once a Send fails.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  /// A gateway record connected to this fake through NewAPIGateway(ctx,
  /// endpoint()). The process-wide settings are neither read nor changed.
  StatusOr<APIGateway> Connect(const Context& ctx) const;
  StatusOr<APIGateway> Connect() const;  ///< waits at most 10 s for the connection

  /// The fake's certificate files (the CA, the application's key and
  /// certificate) and its target ("unix:///tmp/.../gateway.sock").
  const GatewayEndpoint& endpoint() const;

  /// Every call received so far, in the order they arrived.
  std::vector<RecordedCall> calls() const;
  /// Waits until at least n calls have arrived; false on timeout.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;

  /// \cond
  struct State;
  /// \endcond

 private:
  FakeGateway() = default;
  std::unique_ptr<State> state_;
};

}  // namespace velkora::sdk::testing
