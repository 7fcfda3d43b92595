// Messages to and from the platform's byte buffers.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "sdk/status.h"

namespace grpc {
class ByteBuffer;
}

namespace velkora::sdk::internal {

// Encodes message into *out; Internal when a string field holds invalid UTF-8.
Status Encode(const google::protobuf::Message& message, std::string* out);
// Decodes one received message; Internal (and *message cleared) on failure.
Status Decode(const grpc::ByteBuffer& buffer, google::protobuf::Message* message);
// A buffer holding payload, handed over without a copy.
grpc::ByteBuffer ToBuffer(std::string payload);

}  // namespace velkora::sdk::internal
