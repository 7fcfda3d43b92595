/*
 * Makes calls by method name with messages whose types are known only at run time. The call
 * functions copy the name into a terminated string, hand it to the internal call layer and, for
 * streams, wrap the opened stream in a reader or writer. Responses are made from a prototype the
 * caller passes. FindMethod and MethodPath translate between names, registered descriptors and
 * call paths.
 */
#include "sdk/generic.h"

#include <utility>

#include "sdk/call/call.h"
#include "sdk/call/call_core.h"
#include "sdk/call/stream.h"
#include "sdk/observe/call_observation.h"

namespace velkora::sdk {

namespace pb = google::protobuf;

Status InvokeUnary(const Conn& conn, const Context& ctx, std::string_view method,
                   const pb::Message& request, pb::Message* response,
                   const CallOptions& options) {
  const std::string path(method);  // the platform wants a terminated string
  return internal::UnaryCall(conn, ctx, path.c_str(), request, response, options);
}

StatusOr<std::unique_ptr<pb::Message>> CallUnary(const Conn& conn, const Context& ctx,
                                                 std::string_view method,
                                                 const pb::Message& request,
                                                 const pb::Message& response_prototype,
                                                 const CallOptions& options) {
  // New() gives an empty message of the prototype's type, so the prototype's own field values do
  // not reach the caller. On failure the message is freed here and only the status goes back.
  std::unique_ptr<pb::Message> response(response_prototype.New());
  Status status = InvokeUnary(conn, ctx, method, request, response.get(), options);
  if (!status.ok()) return status;
  return response;
}

StatusOr<MessageReader> CallServerStream(const Conn& conn, const Context& ctx,
                                         std::string_view method, const pb::Message& request,
                                         const pb::Message& response_prototype,
                                         const CallOptions& options) {
  const std::string path(method);  // the platform wants a terminated string
  auto stream = internal::OpenServerStream(conn, ctx, path.c_str(), request, options);
  if (!stream) return std::move(stream).error();
  return MessageReader(std::move(*stream), internal::MessageOf<pb::Message>(response_prototype));
}

StatusOr<MessageReaderWriter> CallBidiStream(const Conn& conn, const Context& ctx,
                                             std::string_view method,
                                             const pb::Message& response_prototype,
                                             const CallOptions& options) {
  const std::string path(method);
  // No request goes in here: the caller writes the messages later, through the returned object.
  auto stream = internal::OpenClientStream(conn, ctx, path.c_str(), options,
                                           internal::CallKind::kBidiStream);
  if (!stream) return std::move(stream).error();
  return MessageReaderWriter(std::move(*stream),
                             internal::MessageOf<pb::Message>(response_prototype));
}

StatusOr<MessageWriter> CallClientStream(const Conn& conn, const Context& ctx,
                                         std::string_view method,
                                         const pb::Message& response_prototype,
                                         const CallOptions& options) {
  const std::string path(method);
  auto stream = internal::OpenClientStream(conn, ctx, path.c_str(), options,
                                           internal::CallKind::kClientStream);
  if (!stream) return std::move(stream).error();
  return MessageWriter(std::move(*stream), internal::MessageOf<pb::Message>(response_prototype));
}

// Closes the sending side, then reads twice: the first read must bring the answer, the second must
// find the end of the stream. RecvMsg yields true for a message, false for the end and an error
// for a failed call.
Status internal::FinishClientStream(Stream& stream, pb::Message* answer) {
  // A call that has ended already refuses to close: what it answered counts.
  (void)stream.CloseSend();
  auto got = stream.RecvMsg(answer);
  if (!got) return std::move(got).error();
  if (!*got) return internal::NoAnswer();
  // The answer is the only one: the call's status follows it.
  std::unique_ptr<pb::Message> more(answer->New());
  auto end = stream.RecvMsg(more.get());
  Status status;
  if (!end) {
    status = std::move(end).error();
  } else if (*end) {
    status = internal::SecondAnswer();
  }
  // An answer followed by an error or a second message does not count, so the caller is left with
  // an empty message.
  if (!status.ok()) answer->Clear();
  return status;
}

// Accepts the path form and the dotted form: "/a.B/C" loses its first slash, then the next one
// becomes a dot, giving "a.B.C". With a further slash, as in "/a.B/C/D", the lookup is skipped and
// the result is NOT_FOUND. The descriptor belongs to the generated pool and must not be deleted.
StatusOr<const pb::MethodDescriptor*> FindMethod(std::string_view name) {
  std::string full(name);
  if (full.starts_with('/')) full.erase(0, 1);
  if (auto slash = full.find('/'); slash != std::string::npos) full[slash] = '.';
  const pb::MethodDescriptor* method =
      full.find('/') == std::string::npos
          ? pb::DescriptorPool::generated_pool()->FindMethodByName(full)
          : nullptr;
  if (method == nullptr) {
    return Error(StatusCode::NOT_FOUND,
                 "no registered schema declares the method \"" + std::string(name) + "\"");
  }
  return method;
}

// The reverse of FindMethod: service "a.B" and method "C" give "/a.B/C".
std::string MethodPath(const pb::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

}  // namespace velkora::sdk
