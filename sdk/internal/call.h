// The unary call path that every generated client operation takes.
#pragma once

#include <utility>

#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace grpc {
class ByteBuffer;
}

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
  if (!status.ok()) return std::unexpected<Status>(std::move(status));
  return response;
}

// Encodes message into *out; Internal when a string field holds invalid UTF-8.
Status Encode(const google::protobuf::Message& message, std::string* out);
// The bytes of a received or sent buffer, in one string.
std::string Flatten(const grpc::ByteBuffer& buffer);
// Decodes one received message; Internal (and *message cleared) on failure.
Status Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);

}  // namespace velkora::sdk::internal

#include "sdk/stream.h"

namespace velkora::sdk::internal {

// Opens a server-streaming call: starts the stream, sends the one request and
// closes the sending side. Any failure returns that error and no stream; a
// channel in transient failure gives Unavailable here, not at the first Recv.
StatusOr<Stream> OpenServerStream(const Conn& conn, const Context& ctx, const char* method,
                                  const google::protobuf::Message& request,
                                  const CallOptions& options);

// Opens a call whose requests the caller sends (a client or bidirectional
// stream): starts the stream and sends nothing yet.
enum class CallKind;  // sdk/internal/observe.h

// kind is CallKind::kClientStream or kBidiStream.
StatusOr<Stream> OpenClientStream(const Conn& conn, const Context& ctx, const char* method,
                                  const CallOptions& options, CallKind kind);

template <class Response>
StatusOr<std::unique_ptr<StreamReader<Response>>> ServerStream(
    const Conn& conn, const Context& ctx, const char* method,
    const google::protobuf::Message& request, const CallOptions& options) {
  auto stream = OpenServerStream(conn, ctx, method, request, options);
  if (!stream) return std::unexpected(std::move(stream).error());
  return std::make_unique<StreamReader<Response>>(std::move(*stream));
}

}  // namespace velkora::sdk::internal
