// Service descriptor tables and the server side of their calls: what a
// server of a table's service implements, and how such a server is served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/impl/service_type.h>

#include "sdk/call_options.h"
#include "sdk/context.h"
#include "sdk/status.h"

namespace velkora::sdk {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// Decodes the request of a call into the message it is given.
using Decoder = std::function<Status(google::protobuf::Message*)>;

struct UnaryServerInfo {
  void* Server;            // the server object
  std::string FullMethod;  // "/velkora.apis.common.MessageService/ListMessages"
};
using UnaryHandlerFunc =
    std::function<StatusOr<MessagePtr>(const Context&, const google::protobuf::Message&)>;
// Runs around a unary handler: it gets the request and calls handler (or not).
using UnaryServerInterceptor =
    std::function<StatusOr<MessagePtr>(const Context&, const google::protobuf::Message& request,
                                       const UnaryServerInfo& info,
                                       const UnaryHandlerFunc& handler)>;

// The server's side of one stream, with the general stream operations.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual Status SetHeader(const Metadata& header) = 0;
  virtual Status SendHeader(const Metadata& header) = 0;
  virtual void SetTrailer(const Metadata& trailer) = 0;
  virtual const Context& context() const = 0;
  virtual Status SendMsg(const google::protobuf::Message& message) = 0;
  // true when a message arrived, false at the end of the client's messages.
  virtual StatusOr<bool> RecvMsg(google::protobuf::Message* message) = 0;
};

// Writer of a server-streaming call: Send sends one message of type T.
template <class T>
class ServerStreamWriter {
 public:
  explicit ServerStreamWriter(ServerStream& stream) : stream_(stream) {}
  Status Send(const T& message) { return stream_.SendMsg(message); }

  Status SetHeader(const Metadata& header) { return stream_.SetHeader(header); }
  Status SendHeader(const Metadata& header) { return stream_.SendHeader(header); }
  void SetTrailer(const Metadata& trailer) { stream_.SetTrailer(trailer); }
  const Context& context() const { return stream_.context(); }
  Status SendMsg(const google::protobuf::Message& message) { return stream_.SendMsg(message); }
  StatusOr<bool> RecvMsg(google::protobuf::Message* message) { return stream_.RecvMsg(message); }

 private:
  ServerStream& stream_;
};

using MethodHandler = StatusOr<MessagePtr> (*)(void* server, const Context& ctx, const Decoder& dec,
                                               const UnaryServerInterceptor* interceptor);
using StreamHandler = Status (*)(void* server, ServerStream& stream);

struct MethodDesc {
  const char* MethodName;
  MethodHandler Handler;
};

struct StreamDesc {
  const char* StreamName;
  StreamHandler Handler;
  bool ServerStreams;
  bool ClientStreams;
};

struct ServiceDesc {
  const char* ServiceName;            // full name, package included
  const std::type_info* HandlerType;  // the server interface
  std::vector<MethodDesc> Methods;
  std::vector<StreamDesc> Streams;
  const char* Metadata;  // the schema file
};

// A gRPC service that serves impl (an object of desc.HandlerType) through the
// handlers of desc, for a grpc::ServerBuilder. The interceptor, if any, runs
// around every unary handler. Requests that cannot be decoded end the call
// with Internal; an error a handler returns is the call's status.
std::unique_ptr<grpc::Service> NewTableService(const ServiceDesc& desc, void* impl,
                                               UnaryServerInterceptor interceptor = nullptr);

namespace internal {
// Boxes a typed handler result for a table's unary entry.
template <class T>
StatusOr<MessagePtr> BoxResult(StatusOr<T>&& result) {
  if (!result) return std::unexpected(std::move(result).error());
  return MessagePtr(new T(std::move(*result)));
}
}  // namespace internal

}  // namespace velkora::sdk
