#include "sdk/call/codec.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace velkora::sdk::internal {
namespace {

namespace pb = google::protobuf;

// Whether a message of type d can hold a string, in a field of its own or of
// any message it may contain; a type with extensions is assumed to.
bool MayHoldStrings(const pb::Descriptor* d) {
  std::unordered_set<const pb::Descriptor*> seen{d};
  std::vector<const pb::Descriptor*> todo{d};
  while (!todo.empty()) {
    const pb::Descriptor* t = todo.back();
    todo.pop_back();
    if (t->extension_range_count() > 0) return true;
    for (int i = 0; i < t->field_count(); ++i) {
      const pb::FieldDescriptor* f = t->field(i);
      if (f->type() == pb::FieldDescriptor::TYPE_STRING) return true;
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && seen.insert(f->message_type()).second) {
        todo.push_back(f->message_type());
      }
    }
  }
  return false;
}

// MayHoldStrings, remembered per thread for the generated types (which live
// as long as the process, so their addresses are never reused); other pools'
// types are looked at each time. Calls mostly repeat the type before, which
// costs a comparison.
bool MayHoldStringsCached(const pb::Descriptor* d) {
  thread_local const pb::Descriptor* last = nullptr;
  thread_local bool last_holds = false;
  if (d == last) return last_holds;
  thread_local std::unordered_map<const pb::Descriptor*, bool> known;
  auto it = known.find(d);
  if (it == known.end()) {
    const bool holds = MayHoldStrings(d);
    if (d->file()->pool() != pb::DescriptorPool::generated_pool()) return holds;
    it = known.emplace(d, holds).first;
  }
  last = d;
  last_holds = it->second;
  return last_holds;
}

}  // namespace

Status Encode(const google::protobuf::Message& message, std::string* out) {
  out->clear();
  if (!message.SerializeToString(out)) {
    return Status(StatusCode::INTERNAL,
                  "cannot encode " + message.GetTypeName() + ": message is incomplete");
  }
  // Serialising does not refuse invalid UTF-8 in string fields, parsing does:
  // read the bytes back so that nothing invalid is ever sent. A type that can
  // hold no string has nothing to check.
  if (!MayHoldStringsCached(message.GetDescriptor())) return Status();
  std::unique_ptr<google::protobuf::Message> check(message.New());
  if (!check->ParseFromString(*out)) {
    out->clear();
    return Status(StatusCode::INTERNAL, "cannot encode " + message.GetTypeName() +
                                            ": a string field holds invalid UTF-8");
  }
  return Status();
}

Status Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message) {
  // The reader only reads the buffer (a compressed one into a copy of its
  // own): no copy of the buffer is needed to read it.
  grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&buffer));
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    message->Clear();
    return Status(StatusCode::INTERNAL,
                  "cannot decode " + message->GetTypeName() +
                      ": malformed message or a string field with invalid UTF-8");
  }
  return Status();
}

grpc::ByteBuffer ToBuffer(std::string payload) {
  grpc::Slice slice(std::move(payload));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace velkora::sdk::internal
