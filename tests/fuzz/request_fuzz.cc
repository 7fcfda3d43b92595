// boxctl's request parsing: JSON text into the request type of any client
// operation.
//
// Input: one byte choosing the operation, one byte of flags (bit 0: unknown
// fields allowed), then the JSON text.
//
// Properties: text that is not valid UTF-8 is refused; a refusal gives a
// reason, and its position (where it names one) lies within the text; an
// accepted request's bytes are exactly its message's encoding, every text
// field in it is valid UTF-8, and printing it as JSON and parsing that again
// gives the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "boxctl/core.h"
#include "sdk/transport/platform.h"
#include "tests/fuzz/operations.h"

namespace {

using velkora::fuzz::Canonical;
using velkora::fuzz::Violated;

// The request types of the client operations, one entry per operation.
const std::vector<const google::protobuf::Descriptor*>& RequestTypes() {
  static const auto* types = [] {
    auto* out = new std::vector<const google::protobuf::Descriptor*>;
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& op : velkora::fuzz::ClientOperations()) {
      std::string name = op.path.substr(1);
      name[name.rfind('/')] = '.';
      const auto* method = pool->FindMethodByName(name);
      if (method == nullptr) Violated("every client operation is registered", name);
      out->push_back(method->input_type());
    }
    return out;
  }();
  return *types;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkora::sdk::internal::QuietPlatformLogs();
  RequestTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& types = RequestTypes();
  const google::protobuf::Descriptor& type = *types[data[0] % types.size()];
  const bool allow_unknown = (data[1] & 1) != 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 2), size - 2);

  auto request = velkora::boxctl::ParseRequest(type, json, allow_unknown);
  if (!request) {
    const auto& error = request.error();
    if (error.reason.empty()) Violated("a refusal gives a reason", type.full_name());
    if (error.offset != error.kNoPosition &&
        (error.offset > json.size() || error.line < 1 || error.column < 1)) {
      Violated("a refusal's position lies within the text", error.ToString());
    }
    return 0;
  }
  if (!velkora::fuzz::IsValidUtf8(json)) {
    Violated("text that is not valid UTF-8 is refused", type.full_name());
  }
  const google::protobuf::Message& message = *request->message;
  if (message.GetDescriptor() != &type) {
    Violated("the request has the operation's type", message.GetDescriptor()->full_name());
  }
  if (std::string field = velkora::fuzz::InvalidUtf8Field(message); !field.empty()) {
    Violated("accepted text fields are valid UTF-8", field);
  }
  std::unique_ptr<google::protobuf::Message> sent(message.New());
  if (!sent->ParseFromString(request->encoded) || Canonical(*sent) != Canonical(message)) {
    Violated("the bytes sent are the message's encoding", type.full_name());
  }
  const std::string printed = velkora::boxctl::FormatMessage(message, false, true);
  auto again = velkora::boxctl::ParseRequest(type, printed, false);
  if (!again) {
    Violated("a printed request parses again", printed + " -> " + again.error().ToString());
  }
  if (Canonical(*again->message) != Canonical(message)) {
    Violated("printing and parsing again gives the same message", printed);
  }
  return 0;
}
