// The gateway record: one channel to the box's API gateway and a typed client
// for each service, all sharing that channel.
#pragma once

#include "common/box.client.h"
#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/dial.h"
#include "sdk/status.h"

namespace velkora::sdk {

class APIGateway;

// Builds the credential option from CAPath, APPKeyPath and APPCertPath (always,
// also when the environment names a plaintext target), opens the channel and
// waits until it is ready. ctx governs only that wait: without a deadline it
// waits as long as the gateway cannot be reached.
StatusOr<APIGateway> NewAPIGateway(const Context& ctx);

class APIGateway {
 public:
  APIGateway(APIGateway&&) noexcept = default;
  APIGateway& operator=(APIGateway&&) noexcept;
  APIGateway(const APIGateway&) = delete;
  APIGateway& operator=(const APIGateway&) = delete;
  // Closes the channel if Close was not called.
  ~APIGateway();

  // Closes the channel: calls in flight end with Unavailable, later calls fail
  // at once. A second Close returns FailedPrecondition ("connection is closing").
  Status Close();

 private:
  friend StatusOr<APIGateway> NewAPIGateway(const Context& ctx);
  APIGateway(Conn conn, DialOption cred);

  Conn conn;
  DialOption cred;

 public:
  velkora::apis::common::BoxServiceClient Box;
};

}  // namespace velkora::sdk
