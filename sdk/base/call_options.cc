#include "sdk/call_options.h"

#include <grpcpp/client_context.h>

#include "sdk/base/call_options.h"

namespace velkora::sdk {

CallOption WithMetadata(std::string key, std::string value) {
  return {[key = std::move(key), value = std::move(value)](grpc::ClientContext& c) {
            c.AddMetadata(key, value);
          },
          nullptr};
}

CallOption WaitForReady(bool wait) {
  return {[wait](grpc::ClientContext& c) { c.set_wait_for_ready(wait); }, nullptr};
}

CallOption WithCompression(grpc_compression_algorithm algorithm) {
  return {[algorithm](grpc::ClientContext& c) { c.set_compression_algorithm(algorithm); },
          nullptr};
}

CallOption Header(Metadata* out) {
  return {nullptr, [out](const grpc::ClientContext& c) {
            *out = internal::ToMetadata(c.GetServerInitialMetadata());
          }};
}

CallOption Trailer(Metadata* out) {
  return {nullptr, [out](const grpc::ClientContext& c) {
            *out = internal::ToMetadata(c.GetServerTrailingMetadata());
          }};
}

CallOption Peer(std::string* out) {
  return {nullptr, [out](const grpc::ClientContext& c) { *out = c.peer(); }};
}

namespace internal {

Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in) {
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

void ApplyBefore(const CallOptions& options, grpc::ClientContext& call) {
  for (const CallOption& option : options) {
    if (option.before) option.before(call);
  }
}

void ApplyAfter(const CallOptions& options, const grpc::ClientContext& call) {
  for (const CallOption& option : options) {
    if (option.after) option.after(call);
  }
}

}  // namespace internal
}  // namespace velkora::sdk
