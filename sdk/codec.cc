/*
 * Converts between protobuf messages and the byte buffers gRPC carries, reporting failures as
 * INTERNAL statuses that name the message type.
 */
#include "sdk/internal/codec.h"

#include <memory>
#include <utility>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace velkora::sdk::internal {

Status Encode(const google::protobuf::Message& message, std::string* out) {
  out->clear();
  if (!message.SerializeToString(out)) {
    return Status(StatusCode::INTERNAL,
                  "cannot encode " + message.GetTypeName() + ": message is incomplete");
  }
  // Serialising does not refuse invalid UTF-8 in string fields, parsing does:
  // read the bytes back so that nothing invalid is ever sent.
  std::unique_ptr<google::protobuf::Message> check(message.New());
  if (!check->ParseFromString(*out)) {
    // A failed check leaves out empty, so the refused bytes cannot be sent by mistake.
    out->clear();
    return Status(StatusCode::INTERNAL, "cannot encode " + message.GetTypeName() +
                                            ": a string field holds invalid UTF-8");
  }
  return Status();
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // An empty result can mean an empty buffer or a failed dump.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Status Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  // The reader needs a buffer it may change; the copy shares the slices by reference, so the
  // caller's buffer stays as it was at little cost.
  grpc::ByteBuffer copy(buffer);
  grpc::ProtoBufferReader reader(&copy);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    // A parse that fails midway may have filled some fields.
    message->Clear();
    return Status(StatusCode::INTERNAL,
                  "cannot decode " + message->GetTypeName() +
                      ": malformed message or a string field with invalid UTF-8");
  }
  return Status();
}

grpc::ByteBuffer ToBuffer(std::string payload) {
  // The slice keeps its own bytes, so the buffer stays valid once payload is gone.
  grpc::Slice slice(std::move(payload));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace velkora::sdk::internal
