// Per-call settings. Every client operation takes a list of them and applies
// them to its call unchanged, in order.
#pragma once

#include "sdk/config.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <grpc/compression.h>

namespace grpc {
class ClientContext;
}

namespace velkora::sdk {

/// A call option acts on the platform's per-call context before the call starts
/// and, optionally, reads it after the call has ended.
struct CallOption {
  std::function<void(grpc::ClientContext&)> before;       ///< Before the call starts; may be empty.
  std::function<void(const grpc::ClientContext&)> after;  ///< After it has ended; may be empty.
};

using CallOptions = std::vector<CallOption>;  ///< The options of one call, applied in order.
/// Metadata entries (header or trailer): keys in lower case, a key may repeat.
using Metadata = std::multimap<std::string, std::string>;

/// Adds a request metadata entry (the key must be lower case).
CallOption WithMetadata(std::string key, std::string value);
/// Queue the call while the channel is in transient failure instead of failing
/// at once with Unavailable.
CallOption WaitForReady(bool wait = true);
/// Compresses the request with the given algorithm.
CallOption WithCompression(grpc_compression_algorithm algorithm);
/// Copies the response header metadata to *out when the call ends.
CallOption Header(Metadata* out);
/// Copies the response trailer metadata to *out when the call ends.
CallOption Trailer(Metadata* out);
/// Copies the peer's address (for example "unix:/vlkapp/run/sys/vlk-apis.socket").
CallOption Peer(std::string* out);

}  // namespace velkora::sdk
