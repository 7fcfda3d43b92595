// The checks JSON text passes before the platform's parser reads it, so that
// a fault is located in the text and a refused value is never quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "sdk/json.h"

namespace google::protobuf {
class Struct;
}

namespace velkora::sdk::internal {

// Checks JSON syntax (RFC 8259) and reports the first fault with its offset.
Result<void, JsonError> CheckJsonSyntax(std::string_view text);

// Types of google/protobuf/: they have JSON forms of their own, which the
// checks leave to the parser.
bool IsWellKnown(const google::protobuf::Descriptor& type);

// The types of a JSON object's members against the message's fields, before
// the platform's parser sees them: its errors quote the refused value, which
// may be a password. These name the field and what was expected instead.
// The parser also takes "true", "yes", "1" and the like in quotes for a bool;
// the JSON mapping has true and false only.
std::optional<std::string> CheckObject(const google::protobuf::Descriptor& type,
                                       const google::protobuf::Struct& object,
                                       const std::string& path, bool allow_unknown);

}  // namespace velkora::sdk::internal
