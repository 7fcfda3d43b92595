// Opening the blocking streams of every kind.
#pragma once

#include <memory>
#include <utility>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/observe/call_observation.h"
#include "sdk/status.h"
#include "sdk/stream.h"

namespace velkora::sdk::internal {

// Opens a server-streaming call: starts the stream, sends the one request and
// closes the sending side. Any failure returns that error and no stream; a
// channel in transient failure gives Unavailable here, not at the first Recv.
StatusOr<Stream> OpenServerStream(const Conn& conn, const Context& ctx, const char* method,
                                  const google::protobuf::Message& request,
                                  const CallOptions& options);

// Opens a call whose requests the caller sends (kind is CallKind::kClientStream
// or kBidiStream): starts the stream and sends nothing yet.
StatusOr<Stream> OpenClientStream(const Conn& conn, const Context& ctx, const char* method,
                                  const CallOptions& options, CallKind kind);

template <class Response>
StatusOr<StreamReader<Response>> ServerStream(const Conn& conn, const Context& ctx,
                                              const char* method,
                                              const google::protobuf::Message& request,
                                              const CallOptions& options) {
  auto stream = OpenServerStream(conn, ctx, method, request, options);
  if (!stream) return std::move(stream).error();
  return StreamReader<Response>(std::move(*stream));
}

}  // namespace velkora::sdk::internal
