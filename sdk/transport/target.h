// Gateway targets: the checks a target passes before it is dialled, in the
// platform's name syntax.
#pragma once

#include <string>

#include "sdk/status.h"

namespace velkora::sdk::internal {

// Checks a target in the platform's name syntax and returns the form to dial
// (":port" is dialled as "localhost:port"), or why it cannot be used.
StatusOr<std::string> CheckTarget(const std::string& target);

// The error of a target that cannot be used: `gateway target "<target>": <why>`.
Status BadTarget(const std::string& target, const std::string& why);

}  // namespace velkora::sdk::internal
