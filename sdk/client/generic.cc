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
  std::unique_ptr<pb::Message> response(response_prototype.New());
  Status status = InvokeUnary(conn, ctx, method, request, response.get(), options);
  if (!status.ok()) return status;
  return response;
}

MessageReader::MessageReader(Stream&& stream, std::unique_ptr<const std::string> method,
                             const pb::Message& prototype)
    : Stream(std::move(stream)), method_(std::move(method)), prototype_(&prototype) {}

StatusOr<std::unique_ptr<pb::Message>> MessageReader::Recv() {
  std::unique_ptr<pb::Message> message(prototype_->New());
  auto got = RecvMsg(message.get());
  if (!got) return std::move(got).error();
  if (!*got) return nullptr;
  return message;
}

StatusOr<std::unique_ptr<MessageReader>> CallServerStream(
    const Conn& conn, const Context& ctx, std::string_view method, const pb::Message& request,
    const pb::Message& response_prototype, const CallOptions& options) {
  // The stream refers to the path for as long as it lives: the reader owns it.
  auto path = std::make_unique<const std::string>(method);
  auto stream = internal::OpenServerStream(conn, ctx, path->c_str(), request, options);
  if (!stream) return std::move(stream).error();
  return std::make_unique<MessageReader>(std::move(*stream), std::move(path),
                                         response_prototype);
}

namespace {

// Opens a stream whose requests the caller writes, as a T (a MessageReader).
template <class T>
StatusOr<std::unique_ptr<T>> OpenWritable(const Conn& conn, const Context& ctx,
                                          std::string_view method,
                                          const pb::Message& response_prototype,
                                          const CallOptions& options, internal::CallKind kind) {
  auto path = std::make_unique<const std::string>(method);
  auto stream = internal::OpenClientStream(conn, ctx, path->c_str(), options, kind);
  if (!stream) return std::move(stream).error();
  return std::make_unique<T>(std::move(*stream), std::move(path), response_prototype);
}

}  // namespace

StatusOr<std::unique_ptr<MessageReaderWriter>> CallBidiStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const pb::Message& response_prototype, const CallOptions& options) {
  return OpenWritable<MessageReaderWriter>(conn, ctx, method, response_prototype, options,
                                           internal::CallKind::kBidiStream);
}

StatusOr<std::unique_ptr<MessageWriter>> CallClientStream(
    const Conn& conn, const Context& ctx, std::string_view method,
    const pb::Message& response_prototype, const CallOptions& options) {
  auto stream = OpenWritable<MessageReader>(conn, ctx, method, response_prototype, options,
                                            internal::CallKind::kClientStream);
  if (!stream) return std::move(stream).error();
  return std::make_unique<MessageWriter>(std::move(*stream));
}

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
  if (!status.ok()) answer->Clear();
  return status;
}

StatusOr<std::unique_ptr<pb::Message>> MessageWriter::Finish() {
  std::unique_ptr<pb::Message> answer(stream_->prototype_->New());
  Status status = internal::FinishClientStream(*stream_, answer.get());
  if (!status.ok()) return status;
  return answer;
}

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

std::string MethodPath(const pb::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

}  // namespace velkora::sdk
