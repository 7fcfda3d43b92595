// What the call options do to a platform call.
#pragma once

#include <map>

#include <grpcpp/support/string_ref.h>

#include "sdk/call_options.h"
#include "sdk/context.h"

namespace grpc {
class ClientContext;
}

namespace velkora::sdk::internal {

// Metadata as the platform hands it over, as the library's Metadata.
Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in);

// Applies the call options to a call before it starts, or after it ended.
// The retry and the timeout act on the call as a whole (Bounded, sdk/call/
// retry.h), not on the platform's call.
void ApplyBefore(const CallOptions& options, grpc::ClientContext& call);
void ApplyAfter(const CallOptions& options, const grpc::ClientContext& call);

// ctx, bounded by the options' timeouts (the shortest), if any.
Context Bounded(const Context& ctx, const CallOptions& options);
// The options without their timeouts (for the parts of a call that Bounded
// has bounded already).
CallOptions WithoutTimeouts(const CallOptions& options);

// options without those of kind T (opt::Retry, ...).
template <class T>
CallOptions Without(const CallOptions& options) {
  CallOptions out;
  out.reserve(options.size());
  for (const CallOption& option : options) {
    if (!option.get<T>()) out.push_back(option);
  }
  return out;
}

}  // namespace velkora::sdk::internal
