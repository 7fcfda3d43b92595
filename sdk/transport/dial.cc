// Dialling: the channel to the gateway opened with its arguments, and the wait
// until it is ready, watched by the connection monitor.
#include "sdk/transport/dial.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "sdk/base/clock.h"
#include "sdk/base/context_state.h"
#include "sdk/observe/observer.h"
#include "sdk/observe/platform_logs.h"
#include "sdk/observe/trace_config.h"
#include "sdk/transport/conn_state.h"
#include "sdk/transport/monitor.h"
#include "sdk/transport/platform.h"
#include "sdk/transport/quote.h"
#include "sdk/transport/state_wait.h"
#include "sdk/transport/target.h"

namespace velkora::sdk::internal {

StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred) {
  return dialConn(ctx, cred, DialWatch{});
}

StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred, const DialWatch& watch) {
  const char* env = std::getenv(kGatewayAddressEnv);
  const bool plaintext = env != nullptr && env[0] != '\0';
  if (plaintext) {
    DialWatch plain = watch;
    plain.files = {};  // no TLS on this path
    return dialTarget(ctx, env, DialOption(grpc::InsecureChannelCredentials()), plain);
  }
  return dialTarget(ctx, RuntimeSocketPath, cred, watch);
}

StatusOr<Conn> dialTarget(const Context& ctx, const std::string& target, const DialOption& cred,
                          const DialWatch& watch) {
  // The record's trace starts here, so that the wait for the gateway shows.
  const TraceConfig trace = ReadTraceConfig();
  PlatformLogs(trace);
  auto observer = std::make_shared<Observer>(trace);
  auto dial_target = CheckTarget(target);
  if (!dial_target) return dial_target.error();

  const std::shared_ptr<grpc::ChannelCredentials>& creds = cred.credentials();
  if (!creds) {
    return Error(StatusCode::INVALID_ARGUMENT,
                 "no credential option to dial " + Quote(target) + " with");
  }

  grpc::ChannelArguments args;
  // Each gateway gets its own connection, closed when the gateway is closed.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(-1);
  // The library retries by itself (RetryUnavailable); the platform's own
  // retry path aborts the process on an answer without grpc-status.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Identity only: gzip and deflate are no longer offered, and an answer
  // compressed all the same is refused before it is inflated.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(*dial_target, creds, args);

  // A target the platform cannot use gives a channel that is in transient
  // failure before it has tried anything, and would fail every call.
  grpc_connectivity_state state = channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return BadTarget(target, "the RPC platform cannot use it");
  }
  // Watched from before the first attempt, so that a gateway that appears
  // during this wait is dialled at once.
  auto monitor = std::make_shared<ConnMonitor>(target, watch.files, observer);
  if (watch.socket) monitor->WatchSocket(channel);
  state = channel->GetState(true);
  monitor->Publish(FromGrpc(state), "");
  // In slices measured on the steady clock (as the context's deadline is), so
  // that a step of the wall clock neither stretches nor cuts the wait
  // (StateWaiter: nor the platform's timers running late after one).
  constexpr auto kSlice = std::chrono::milliseconds(50);
  StateWaiter waiter;
  while (state != GRPC_CHANNEL_READY) {
    if (Status err = ctx.Err(); !err.ok()) {
      // What the monitor last found wrong says why the wait was in vain.
      std::string why = "channel " + std::string(ConnectionStateName(FromGrpc(state)));
      if (std::string last = monitor->last_failure(); !last.empty()) why += "; last failure: " + last;
      return Error(err.code(), "waiting for the gateway at " + Quote(target) + ": " + err.message() +
                                   " (" + why + ")");
    }
    waiter.Wait(*channel, state, SliceEnd(ctx, kSlice));
    state = channel->GetState(true);
    // Publishes a change, with the reason of a failure.
    monitor->Saw(FromGrpc(state), false, ContextAccess::state(ctx).deadline);
  }
  monitor->Publish(ConnectionState::kReady, "");
  Conn conn = MakeConn(std::move(channel), target, std::move(observer), std::move(monitor));
  return conn;
}

}  // namespace velkora::sdk::internal
