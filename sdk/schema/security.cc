#include "sdk/security.h"

#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "sdk/schema/security.h"

namespace velkora::sdk {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

constexpr int kScontextField = 70000;
constexpr int kTargetUidField = 70001;

// Reads an option from the stored bytes of an options message, so that the
// result does not depend on how the option was stored: a message option is
// merged over all its occurrences (lists packed or not), a scalar's last
// occurrence wins.
//
// Which bytes are well-formed is protobuf's parser's call, not the coded
// stream's: the stream is lenient where the parser is not (it takes a length
// varint of up to ten bytes and drops its high bits, the parser refuses one of
// over five). The bytes are protobuf's own encoding of the options, so the
// reader first checks them as the parser would and refuses what it refuses.
bool ForEachOption(std::string_view bytes, int number,
                   const std::function<bool(pb::io::CodedInputStream&, int wire_type)>& read) {
  if (pb::Empty framing; !framing.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return false;
  }
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  for (;;) {
    const int start = in.CurrentPosition();
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    // A tag is a varint of at most five bytes, and no field is numbered 0.
    if (in.CurrentPosition() - start > 5 || WireFormatLite::GetTagFieldNumber(tag) == 0) return false;
    if (static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) == number) {
      if (!read(in, WireFormatLite::GetTagWireType(tag))) return false;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  // A zero or broken tag also ends the loop; only the end of the bytes is fine.
  return in.ConsumedEntireMessage();
}

std::optional<std::string> Bytes(const pb::Message& options) {
  std::string bytes;
  if (!options.SerializeToString(&bytes)) return std::nullopt;
  return bytes;
}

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
  auto bytes = Bytes(descriptor->options());
  if (!bytes || !internal::ReadScontext(*bytes, &requirement)) {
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
  std::int32_t field = 0;
  auto bytes = Bytes(descriptor->options());
  if (!bytes || !internal::ReadTargetUidField(*bytes, &field)) {
    return Error(StatusCode::DATA_LOSS, "the target_uid_field option of \"" + name + "\" cannot be decoded");
  }
  return field;
}

namespace internal {

bool ReadScontext(std::string_view options, apis::common::SecurityContextRequire* requirement) {
  return ForEachOption(options, kScontextField, [&](pb::io::CodedInputStream& in, int wire_type) {
    if (wire_type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return false;
    std::string value;
    return WireFormatLite::ReadBytes(&in, &value) && requirement->MergeFromString(value);
  });
}

bool ReadTargetUidField(std::string_view options, std::int32_t* field) {
  return ForEachOption(options, kTargetUidField, [&](pb::io::CodedInputStream& in, int wire_type) {
    if (wire_type != WireFormatLite::WIRETYPE_VARINT) return false;
    return WireFormatLite::ReadPrimitive<std::int32_t, WireFormatLite::TYPE_INT32>(&in, field);
  });
}

}  // namespace internal
}  // namespace velkora::sdk
