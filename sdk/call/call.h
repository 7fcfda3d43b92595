// The blocking unary call that every generated client operation takes.
#pragma once

#include <utility>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk::internal {

// Encodes request (refusing invalid UTF-8 with Internal, before anything is
// sent), calls method on conn and decodes the answer into *response. On any
// error *response is cleared.
Status UnaryCall(const Conn& conn, const Context& ctx, const char* method,
                 const google::protobuf::Message& request,
                 google::protobuf::Message* response,
                 const CallOptions& options);

template <class Response>
StatusOr<Response> Unary(const Conn& conn, const Context& ctx,
                         const char* method,
                         const google::protobuf::Message& request,
                         const CallOptions& options) {
  Response response;
  Status status = UnaryCall(conn, ctx, method, request, &response, options);
  if (!status.ok()) return status;
  return response;
}

}  // namespace velkora::sdk::internal
