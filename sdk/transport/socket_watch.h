// The socket watch: the gateway's socket file watched for its creation, so
// that the channels that dial it attempt at once.
#pragma once

#include <memory>
#include <string>

namespace grpc {
class Channel;
}

namespace velkora::sdk::internal {

// Registers channel to have its connection backoff reset whenever the file at
// socket_path is created or moved in. The watch thread (one per process,
// shared) ends with the last registration; dropping the handle unregisters.
std::shared_ptr<void> WatchSocketFile(const std::string& socket_path,
                                      std::weak_ptr<grpc::Channel> channel);

// How many times the watch reset a channel's backoff, for tests and benchmarks.
long SocketWatchResets();

}  // namespace velkora::sdk::internal
