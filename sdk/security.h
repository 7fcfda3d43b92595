// Security requirements that the schemas state, read from the process-wide
// registry. The library states requirements; it never evaluates or sends them.
#pragma once

#include "sdk/config.h"

#include <cstdint>
#include <string_view>

#include "common/security_context.pb.h"
#include "sdk/status.h"

namespace velkora::sdk {

/// The requirement a method states: its scontext option, or an empty
/// requirement where it has none. The method is named by its full name
/// ("velkora.apis.common.UserManager.ListUIDs") or its method path
/// ("/velkora.apis.common.UserManager/ListUIDs"); NotFound if no registered
/// schema declares it.
StatusOr<velkora::apis::common::SecurityContextRequire> MethodRequirement(
    std::string_view method);

/// The number of the field that carries the target user's id, from a message's
/// target_uid_field option; 0 (no field) where the message has none.
StatusOr<std::int32_t> TargetUidField(std::string_view message_full_name);

}  // namespace velkora::sdk
