// What the fuzz targets share: the client operations read from the registry,
// and the checks they make.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace velkora::fuzz {

// One operation of a service client: its method and the type that its
// answers (each message of a stream) decode into.
struct Operation {
  std::string path;  // "/package.Service/Method"
  const google::protobuf::Descriptor* response;
};

// Every method of every service in the schema files that have a client, in
// registry order. Aborts if the registry lacks one of those files.
const std::vector<Operation>& ClientOperations();

// Whether text is valid UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The first text field, at any depth, that protobuf must have checked (a
// proto3 string) and that is not valid UTF-8, as a field path; empty if none.
std::string InvalidUtf8Field(const google::protobuf::Message& message);

// Deterministic encoding, for comparing two messages byte for byte.
std::string Canonical(const google::protobuf::Message& message);

// Prints what failed and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Violated(const std::string& property, const std::string& detail);

}  // namespace velkora::fuzz
