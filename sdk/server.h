// Service descriptor tables and the server side of their calls: what a
// server of a table's service implements, and how such a server is served.
#pragma once

#include "sdk/config.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/impl/service_type.h>

#include "sdk/call_options.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;  ///< A message of any type.

/// Decodes the request of a call into the message it is given.
using Decoder = std::function<Status(google::protobuf::Message*)>;

/// What an interceptor learns of the call it runs around.
struct UnaryServerInfo {
  void* Server;            ///< the server object
  std::string FullMethod;  ///< "/velkora.apis.common.MessageService/ListMessages"
};
/// A unary handler: the response to a request, or the status to answer with.
using UnaryHandlerFunc =
    std::function<StatusOr<MessagePtr>(const Context&, const google::protobuf::Message&)>;
/// Runs around a unary handler: it gets the request and calls handler (or not).
using UnaryServerInterceptor =
    std::function<StatusOr<MessagePtr>(const Context&, const google::protobuf::Message& request,
                                       const UnaryServerInfo& info,
                                       const UnaryHandlerFunc& handler)>;

/// The server's side of one stream, with the general stream operations.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  /// Sets the response header, sent with the first message (or SendHeader).
  virtual Status SetHeader(const Metadata& header) = 0;
  /// Sends the response header now.
  virtual Status SendHeader(const Metadata& header) = 0;
  /// Sets the trailer, sent when the handler returns.
  virtual void SetTrailer(const Metadata& trailer) = 0;
  /// The call's context: ends when the client cancels or goes away.
  virtual const Context& context() const = 0;
  /// Sends one message; fails once the client is gone.
  virtual Status SendMsg(const google::protobuf::Message& message) = 0;
  /// true when a message arrived, false at the end of the client's messages.
  virtual StatusOr<bool> RecvMsg(google::protobuf::Message* message) = 0;
};

/// The general stream operations of a typed server-side stream, over a
/// ServerStream that must outlive it: the base of its writers and readers.
class TypedServerStream {
 public:
  /// Over stream, which must outlive this object.
  explicit TypedServerStream(ServerStream& stream) : stream_(stream) {}

  /// ServerStream::SetHeader.
  Status SetHeader(const Metadata& header) { return stream_.SetHeader(header); }
  /// ServerStream::SendHeader.
  Status SendHeader(const Metadata& header) { return stream_.SendHeader(header); }
  /// ServerStream::SetTrailer.
  void SetTrailer(const Metadata& trailer) { stream_.SetTrailer(trailer); }
  /// ServerStream::context.
  const Context& context() const { return stream_.context(); }
  /// ServerStream::SendMsg.
  Status SendMsg(const google::protobuf::Message& message) { return stream_.SendMsg(message); }
  /// ServerStream::RecvMsg.
  StatusOr<bool> RecvMsg(google::protobuf::Message* message) { return stream_.RecvMsg(message); }

 protected:
  ServerStream& stream_;  ///< The call's stream.
};

/// Writer of a server-streaming call: Send sends one message of type T.
template <class T>
class ServerStreamWriter : public TypedServerStream {
 public:
  using TypedServerStream::TypedServerStream;
  /// Sends one message; fails once the client is gone: then stop sending.
  Status Send(const T& message) { return stream_.SendMsg(message); }
};

/// Reader of a client-streaming call, server side: Recv yields the requests
/// of type T; the operation then returns the one answer.
template <class T>
class ServerStreamReader : public TypedServerStream {
 public:
  using TypedServerStream::TypedServerStream;
  /// The next request, std::nullopt once the client has closed its side, or
  /// the error with which the call ended (the client went away, a request
  /// that cannot be decoded).
  StatusOr<std::optional<T>> Recv() { return internal::RecvAs<T>(stream_); }
};

/// Reader-writer of a bidirectional call, server side: Recv yields the
/// requests of type In, Send sends answers of type Out.
template <class In, class Out>
class ServerStreamReaderWriter : public ServerStreamReader<In> {
 public:
  using ServerStreamReader<In>::ServerStreamReader;
  /// Sends one answer; fails once the client is gone: then stop sending.
  Status Send(const Out& message) { return this->stream_.SendMsg(message); }
};

/// The handler of a table's unary method: decodes the request, calls server
/// (through the interceptor, if any) and returns the response or the status.
using MethodHandler = StatusOr<MessagePtr> (*)(void* server, const Context& ctx, const Decoder& dec,
                                               const UnaryServerInterceptor* interceptor);
/// The handler of a table's streaming method, of any of the three kinds.
using StreamHandler = Status (*)(void* server, ServerStream& stream);

/// A unary method of a descriptor table.
struct MethodDesc {
  const char* MethodName;  ///< "ListMessages"
  MethodHandler Handler;   ///< What serves it.
};

/// A streaming method of a descriptor table.
struct StreamDesc {
  const char* StreamName;  ///< "LatestMessage"
  StreamHandler Handler;   ///< What serves it.
  bool ServerStreams;      ///< Whether the server sends a stream.
  bool ClientStreams;      ///< Whether the client sends a stream.
};

/// The descriptor table of a service: its methods with the handlers that
/// call a server of it (generated as NAME_ServiceDesc in x.server.h).
struct ServiceDesc {
  const char* ServiceName;            ///< full name, package included
  const std::type_info* HandlerType;  ///< the server interface
  std::vector<MethodDesc> Methods;    ///< Unary methods, in schema order.
  std::vector<StreamDesc> Streams;    ///< Streaming methods, in schema order.
  const char* Metadata;  ///< the schema file
};

/// A gRPC service that serves impl (an object of desc.HandlerType) through the
/// handlers of desc, for a grpc::ServerBuilder. The interceptor, if any, runs
/// around every unary handler. Requests that cannot be decoded end the call
/// with Internal; an error a handler returns is the call's status.
std::unique_ptr<grpc::Service> NewTableService(const ServiceDesc& desc, void* impl,
                                               UnaryServerInterceptor interceptor = nullptr);

namespace internal {
// Boxes a typed handler result for a table's unary entry.
template <class T>
StatusOr<MessagePtr> BoxResult(StatusOr<T>&& result) {
  if (!result) return std::move(result).error();
  return MessagePtr(new T(std::move(*result)));
}
}  // namespace internal

}  // namespace velkora::sdk
