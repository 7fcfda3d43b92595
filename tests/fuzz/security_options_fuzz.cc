// The readers of the security options over the stored bytes of an options
// message: the same bytes are read as MethodOptions (scontext, field 70000)
// and as MessageOptions (target_uid_field, field 70001).
//
// Properties: a reader that accepts the bytes accepts only well-formed wire
// data; where protobuf parses the options and reads every occurrence of the
// option as the option (none of them is kept aside as an unknown field), the
// reader accepts and yields exactly protobuf's value.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "common/security_context.pb.h"
#include "sdk/schema/security.h"
#include "tests/fuzz/operations.h"

namespace pb = google::protobuf;
using velkora::fuzz::Canonical;
using velkora::fuzz::Violated;

namespace {

bool KeptAsUnknown(const pb::Message& options, int number) {
  const pb::UnknownFieldSet& unknown = options.GetReflection()->GetUnknownFields(options);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == number) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  pb::Empty framing;
  const bool well_formed = framing.ParsePartialFromString(bytes);

  velkora::apis::common::SecurityContextRequire requirement;
  const bool read_requirement = velkora::sdk::internal::ReadScontext(bytes, &requirement);
  if (read_requirement && !well_formed) Violated("scontext reader accepts only well-formed bytes", "");
  pb::MethodOptions method;
  if (method.ParsePartialFromString(bytes) && !KeptAsUnknown(method, 70000)) {
    const auto& expected = method.GetExtension(velkora::apis::common::scontext);
    if (!read_requirement) {
      Violated("scontext reader accepts what protobuf reads", method.ShortDebugString());
    }
    if (Canonical(requirement) != Canonical(expected)) {
      Violated("scontext reader yields protobuf's value",
               "reader: " + requirement.ShortDebugString() + "\nprotobuf: " + expected.ShortDebugString());
    }
  }

  std::int32_t field = 0;
  const bool read_field = velkora::sdk::internal::ReadTargetUidField(bytes, &field);
  if (read_field && !well_formed) Violated("target_uid_field reader accepts only well-formed bytes", "");
  pb::MessageOptions message;
  if (message.ParsePartialFromString(bytes) && !KeptAsUnknown(message, 70001)) {
    const std::int32_t expected = message.GetExtension(velkora::apis::common::target_uid_field);
    if (!read_field || field != expected) {
      Violated("target_uid_field reader yields protobuf's value",
               "reader: " + (read_field ? std::to_string(field) : std::string("refused")) +
                   ", protobuf: " + std::to_string(expected));
    }
  }
  return 0;
}
