// What the call options do to a platform call.
#pragma once

#include <map>

#include <grpcpp/support/string_ref.h>

#include "sdk/call_options.h"

namespace grpc {
class ClientContext;
}

namespace velkora::sdk::internal {

// Metadata as the platform hands it over, as the library's Metadata.
Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in);

// Applies the call options to a call before it starts, or after it ended.
void ApplyBefore(const CallOptions& options, grpc::ClientContext& call);
void ApplyAfter(const CallOptions& options, const grpc::ClientContext& call);

}  // namespace velkora::sdk::internal
