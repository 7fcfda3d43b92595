// Gateway targets: the checks a target passes before it is dialled, in the
// platform's name syntax, and the socket path a unix: target names.
#pragma once

#include <string>

#include "sdk/status.h"

namespace velkora::sdk::internal {

// Checks a target in the platform's name syntax and returns the form to dial
// (":port" is dialled as "localhost:port"), or why it cannot be used.
StatusOr<std::string> CheckTarget(const std::string& target);

// The error of a target that cannot be used: `gateway target "<target>": <why>`.
Status BadTarget(const std::string& target, const std::string& why);

// The Unix socket path of a "unix:" target, made absolute; empty for others.
std::string SocketPathOf(const std::string& target);

}  // namespace velkora::sdk::internal
