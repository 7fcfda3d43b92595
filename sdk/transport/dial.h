// Dialling: endpoint choice and the wait for the channel to be ready, shared by
// the gateway and its tests.
#pragma once

#include <string>

#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/dial.h"
#include "sdk/status.h"
#include "sdk/transport/credentials.h"

namespace velkora::sdk::internal {

// Opens a channel to the gateway and waits until it is ready: the target of
// VLKAPP_API_GATEWAY_ADDRESS in plaintext when it is set and not empty, else
// RuntimeSocketPath with cred. Fails at once on a target that cannot be used,
// and with ctx's error when ctx ends first.
StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred);

// How a connection is watched beyond gRPC's own reconnecting.
struct DialWatch {
  // Watch the socket file of a unix: target (socket_watch.h).
  bool socket = false;
  // The files the credential option was built from, to name them when a
  // TLS handshake fails.
  CredentialFiles files;
};
StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred, const DialWatch& watch);

// Opens a channel to target with cred and waits until it is ready, as
// dialConn does once it has chosen its target.
StatusOr<Conn> dialTarget(const Context& ctx, const std::string& target, const DialOption& cred,
                          const DialWatch& watch = {});

}  // namespace velkora::sdk::internal
