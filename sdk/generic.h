// Calls by full method path with any registered message type, for programs
// that dispatch by name. These are the calls the typed service clients make:
// same connection, call context, call options, Close, UTF-8 and size rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/status.h"
#include "sdk/stream.h"

namespace velkora::sdk {

// A unary call on a full method path ("/velkora.apis.common.BoxService/QueryInfo"):
// the answer is decoded into *response, which is cleared on any error. A
// request with invalid UTF-8 fails with Internal before anything is sent.
Status InvokeUnary(const Conn& conn, const Context& ctx, std::string_view method,
                   const google::protobuf::Message& request,
                   google::protobuf::Message* response, const CallOptions& options = {});

// The same, answering with a new message of response_prototype's type.
StatusOr<std::unique_ptr<google::protobuf::Message>> CallUnary(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& request,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

// Reader of a server-streaming call opened by CallServerStream: each Recv
// yields a new message of the prototype's type.
class MessageReader : public Stream {
 public:
  MessageReader(Stream&& stream, std::unique_ptr<const std::string> method,
                const google::protobuf::Message& prototype);

  // The next message, nullptr at the end of the stream (the server closed it
  // with OK), or the error with which the stream ended.
  StatusOr<std::unique_ptr<google::protobuf::Message>> Recv();

 private:
  std::unique_ptr<const std::string> method_;  // the platform keeps a pointer to it
  const google::protobuf::Message* prototype_;
};

// Opens a server-streaming call: starts the stream, sends the one request and
// closes the sending side; no answer has been read when it returns.
StatusOr<std::unique_ptr<MessageReader>> CallServerStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const google::protobuf::Message& request,
    const google::protobuf::Message& response_prototype, const CallOptions& options = {});

// A method of the process-wide registry by its full name
// ("velkora.apis.common.BoxService.QueryInfo") or its method path, with or
// without the leading slash ("/velkora.apis.common.BoxService/QueryInfo").
// NotFound if no registered schema declares it.
StatusOr<const google::protobuf::MethodDescriptor*> FindMethod(std::string_view name);

// "/" + service full name + "/" + method name.
std::string MethodPath(const google::protobuf::MethodDescriptor& method);

// The registered prototype of a message type: its New() makes an empty message.
// NotFound if the type is not compiled into the program.
StatusOr<const google::protobuf::Message*> Prototype(
    const google::protobuf::Descriptor& type);

}  // namespace velkora::sdk
