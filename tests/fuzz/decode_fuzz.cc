// Decoding of received bytes into the answer type of every client operation,
// through the library's own decoder, with the bytes cut into several slices
// the way they can arrive.
//
// Input: one byte choosing the operation, one byte choosing the cuts, then the
// message bytes.
//
// Properties: decoding agrees with protobuf's own parse of the whole bytes (it
// accepts the same inputs and yields the same message); a refusal is Internal,
// names the type and leaves no partial message; decode -> encode -> decode
// gives the same message; every text field accepted is valid UTF-8, at every
// depth.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "sdk/call/codec.h"
#include "tests/fuzz/operations.h"

namespace pb = google::protobuf;
using velkora::fuzz::Canonical;
using velkora::fuzz::Violated;
using velkora::sdk::StatusCode;

namespace {

// Cuts bytes into up to five slices at places picked by plan.
grpc::ByteBuffer Sliced(const std::string& bytes, std::uint8_t plan) {
  std::vector<grpc::Slice> slices;
  const std::size_t pieces = 1 + plan % 5;
  std::uint32_t state = plan;
  std::size_t at = 0;
  for (std::size_t i = 1; i < pieces && at < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const std::size_t len = (state >> 16) % (bytes.size() - at + 1);
    slices.emplace_back(bytes.data() + at, len);
    at += len;
  }
  slices.emplace_back(bytes.data() + at, bytes.size() - at);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkora::fuzz::ClientOperations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& operations = velkora::fuzz::ClientOperations();
  const velkora::fuzz::Operation& op = operations[data[0] % operations.size()];
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(op.response);
  const std::string type = op.response->full_name();
  const std::string where = op.path + " answer " + type + ", bytes " + Hex(bytes);

  std::unique_ptr<pb::Message> reference(prototype->New());
  const bool parsed = reference->ParseFromString(bytes);

  std::unique_ptr<pb::Message> decoded(prototype->New());
  velkora::sdk::Status status = velkora::sdk::internal::Decode(Sliced(bytes, data[1]), decoded.get());

  if (status.ok() != parsed) {
    Violated("decoding agrees with protobuf's parse",
             where + "\nlibrary: " + status.ToString() + "; protobuf: " + (parsed ? "parsed" : "refused"));
  }
  if (!status.ok()) {
    if (status.code() != StatusCode::INTERNAL || status.message().find(type) == std::string::npos) {
      Violated("a refusal is Internal and names the type", where + "\n" + status.ToString());
    }
    if (decoded->ByteSizeLong() != 0 || !Canonical(*decoded).empty()) {
      Violated("a refusal leaves no partial message", where + "\nleft: " + decoded->ShortDebugString());
    }
    return 0;
  }
  if (Canonical(*decoded) != Canonical(*reference)) {
    Violated("decoding yields protobuf's message",
             where + "\nlibrary: " + decoded->ShortDebugString() + "\nprotobuf: " + reference->ShortDebugString());
  }
  if (std::string field = velkora::fuzz::InvalidUtf8Field(*decoded); !field.empty()) {
    Violated("accepted text fields are valid UTF-8", where + "\nfield: " + field);
  }

  std::string encoded;
  if (velkora::sdk::Status s = velkora::sdk::internal::Encode(*decoded, &encoded); !s.ok()) {
    Violated("a decoded message encodes", where + "\n" + s.ToString());
  }
  std::unique_ptr<pb::Message> again(prototype->New());
  if (velkora::sdk::Status s = velkora::sdk::internal::Decode(Sliced(encoded, data[1]), again.get()); !s.ok()) {
    Violated("decode -> encode -> decode", where + "\nre-encoded " + Hex(encoded) + ": " + s.ToString());
  }
  if (Canonical(*again) != Canonical(*decoded)) {
    Violated("decode -> encode -> decode gives the same message",
             where + "\nfirst: " + decoded->ShortDebugString() + "\nagain: " + again->ShortDebugString());
  }
  return 0;
}
