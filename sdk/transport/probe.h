// The probe of a failed connection: what stopped the channel's last attempt
// on the gateway, found by an attempt of the probe's own.
#pragma once

#include <string>

#include "sdk/base/clock.h"
#include "sdk/transport/credentials.h"

namespace velkora::sdk::internal {

// Why an attempt on target failed, in words a user can act on. Found from the
// calling thread: it connects to the gateway and, where the socket accepts and
// files are given, makes a TLS handshake with them and an HTTP/2 start of its
// own. It takes a few milliseconds, and ends by until.
std::string ProbeFailure(const std::string& target, const CredentialFiles& files,
                         SteadyClock::time_point until);

}  // namespace velkora::sdk::internal
