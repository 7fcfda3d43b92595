/*
 * Looks up a method or message in the registry of generated descriptors and reads one custom
 * option from it. Both lookups take the same path: find the descriptor, serialize its options, and
 * let ForEachOption pass each occurrence of the wanted field to a callback that decodes it. A name
 * that is not registered gives NOT_FOUND and an option that fails to decode gives DATA_LOSS, while
 * an absent option is a success with an empty or zero result. No state is kept between calls.
 */
#include "sdk/security.h"

#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace velkora::sdk {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

// These must equal the field numbers in the schemas. With a wrong number the option would be
// skipped like any other field and the lookup would report that none is set.
constexpr int kScontextField = 70000;
constexpr int kTargetUidField = 70001;

// Reads an option from the stored bytes of an options message, so that the
// result does not depend on how the option was stored: a message option is
// merged over all its occurrences (lists packed or not), a scalar's last
// occurrence wins.
bool ForEachOption(const pb::Message& options, int number,
                   const std::function<bool(pb::io::CodedInputStream&, int wire_type)>& read) {
  // The coded stream reads this string in place, so it must outlive in. Serializing also writes
  // out unknown fields, which is how an option is found when its extension was not linked in.
  std::string bytes;
  if (!options.SerializeToString(&bytes)) return false;
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  while (std::uint32_t tag = in.ReadTag()) {
    if (static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) == number) {
      // The callback must consume exactly its value, since the next ReadTag starts where it stops.
      if (!read(in, WireFormatLite::GetTagWireType(tag))) return false;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  return true;
}

// Only a name with a leading slash is rewritten; a dotted full name passes through unchanged.
std::string MethodName(std::string_view method) {
  std::string name(method);
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (name.starts_with("/")) {
    name.erase(0, 1);
    if (auto slash = name.find('/'); slash != std::string::npos) name[slash] = '.';
  }
  return name;
}

}  // namespace

StatusOr<apis::common::SecurityContextRequire> MethodRequirement(std::string_view method) {
  const std::string name = MethodName(method);
  const pb::MethodDescriptor* descriptor = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (descriptor == nullptr) {
    return Error(StatusCode::NOT_FOUND, "no registered schema declares the method \"" + name + "\"");
  }
  apis::common::SecurityContextRequire requirement;
  bool ok = ForEachOption(descriptor->options(), kScontextField, [&](pb::io::CodedInputStream& in, int wire_type) {
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return false;
    std::string value;
    // Merging appends to repeated fields, while a later scalar replaces an earlier one.
    return WireFormatLite::ReadBytes(&in, &value) && requirement.MergeFromString(value);
  });
  if (!ok) {
    return Error(StatusCode::DATA_LOSS, "the scontext option of \"" + name + "\" cannot be decoded");
  }
  return requirement;
}

StatusOr<std::int32_t> TargetUidField(std::string_view message_full_name) {
  const std::string name(message_full_name);
  const pb::Descriptor* descriptor = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (descriptor == nullptr) {
    return Error(StatusCode::NOT_FOUND, "no registered schema declares the message \"" + name + "\"");
  }
  // Zero can stand for "no field" because protobuf field numbers start at 1. ReadPrimitive
  // overwrites it, so the last occurrence remains.
  std::int32_t field = 0;
  bool ok = ForEachOption(descriptor->options(), kTargetUidField, [&](pb::io::CodedInputStream& in, int wire_type) {
    if (wire_type != WireFormatLite::WIRETYPE_VARINT) return false;
    return WireFormatLite::ReadPrimitive<std::int32_t, WireFormatLite::TYPE_INT32>(&in, &field);
  });
  if (!ok) {
    return Error(StatusCode::DATA_LOSS, "the target_uid_field option of \"" + name + "\" cannot be decoded");
  }
  return field;
}

}  // namespace velkora::sdk
