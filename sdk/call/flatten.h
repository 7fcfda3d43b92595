// The bytes of a platform byte buffer in one string: what the fake gateway
// (sdk/testing) and the stand-in gateway record of each request.
#pragma once

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

namespace velkora::sdk::internal {

// Inline, and compiled into each server that records requests: the client
// library itself has no use for it, and does not export it.
inline std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace velkora::sdk::internal
