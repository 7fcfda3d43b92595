// The check of a gateway target (the environment variable, or
// RuntimeSocketPath).
//
// Properties: a refusal is InvalidArgument and names the target; an accepted
// target is dialled as given (":port" as "localhost:port") and is one that
// the RPC platform can use: a channel made for it is not failed from the
// start, as it is for a target that the platform rejects.
#include <cstddef>
#include <cstdint>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "sdk/transport/target.h"
#include "sdk/transport/platform.h"
#include "tests/fuzz/operations.h"

using velkora::fuzz::Violated;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkora::sdk::internal::QuietPlatformLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  auto checked = velkora::sdk::internal::CheckTarget(target);
  if (!checked) {
    const velkora::sdk::Status& error = checked.error();
    if (error.code() != velkora::sdk::StatusCode::INVALID_ARGUMENT ||
        !error.message().starts_with("gateway target \"" + target + "\": ")) {
      Violated("a refused target is InvalidArgument and named", error.ToString());
    }
    return 0;
  }
  const std::string expected = target.starts_with(":") ? "localhost" + target : target;
  if (*checked != expected) {
    Violated("an accepted target is dialled as given", "\"" + target + "\" dialled as \"" + *checked + "\"");
  }
  auto channel = grpc::CreateChannel(*checked, grpc::InsecureChannelCredentials());
  const grpc_connectivity_state state = channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    Violated("an accepted target is usable by the RPC platform", "\"" + target + "\" gives a failed channel");
  }
  return 0;
}
