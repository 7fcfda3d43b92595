// Readers of the two security options over the stored bytes of an options
// message (MethodOptions, MessageOptions), shared by the registry lookups and
// their fuzz target.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/security_context.pb.h"

namespace velkora::sdk::internal {

// Merges every occurrence of the scontext option (field 70000) into
// *requirement; false when the bytes or an occurrence cannot be decoded.
bool ReadScontext(std::string_view options, apis::common::SecurityContextRequire* requirement);

// The last occurrence of the target_uid_field option (field 70001) into
// *field, left as it was when there is none; false when the bytes or an
// occurrence cannot be decoded.
bool ReadTargetUidField(std::string_view options, std::int32_t* field);

}  // namespace velkora::sdk::internal
