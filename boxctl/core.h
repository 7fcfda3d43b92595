// The parts of boxctl that do not talk to the gateway: finding methods and
// symbols in the registry, building requests from JSON, formatting answers,
// describing schemas, durations and the shell completion script.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace velkora::boxctl {

namespace pb = google::protobuf;

// A service, method, message or enum of the registry.
using Symbol = std::variant<const pb::ServiceDescriptor*, const pb::MethodDescriptor*,
                            const pb::Descriptor*, const pb::EnumDescriptor*>;

// Every service of the registry, sorted by full name.
std::vector<const pb::ServiceDescriptor*> Services();

// The names a user may type for methods: full names and the gateway record's
// form ("Box.QueryInfo"), sorted.
std::vector<std::string> MethodNames();
// Full names of every service, method, message and enum, and the record's
// forms of services and methods, sorted.
std::vector<std::string> SymbolNames();

// Up to `count` of candidates nearest to name (edit distance, letter case
// ignored, also against the last dotted part), nearest first.
std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t count = 3);

// A method by full name ("velkora.apis.common.BoxService.QueryInfo"), method
// path with or without the leading slash, or the record's form ("Box.QueryInfo").
// The error names the closest methods the registry holds.
std::expected<const pb::MethodDescriptor*, std::string> LookupMethod(std::string_view name);
// Any symbol by full name, a method in any of LookupMethod's forms, or a
// service by its record member ("Box").
std::expected<Symbol, std::string> LookupSymbol(std::string_view name);

// "unary", "server streaming", "client streaming" or "bidirectional".
std::string_view MethodKind(const pb::MethodDescriptor& method);
// The method's security requirement in words, or "none".
std::string RequirementText(const pb::MethodDescriptor& method);
// A symbol as schema source text; a method also with its request and response
// types, kind and security requirement.
std::string Describe(const Symbol& symbol);

// Why a request could not be built; offset, line and column (1-based, columns
// in characters) locate the fault in the JSON text where one is known.
struct RequestError {
  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
  std::size_t offset = kNoPosition;
  int line = 0;
  int column = 0;
  std::string reason;

  // "line 1, column 7: expected ':' after an object key", or the reason alone.
  std::string ToString() const;
};

struct Request {
  std::unique_ptr<pb::Message> message;
  std::string encoded;  // the exact bytes that go on the wire
};

// Builds a request of `type` from JSON text (the protobuf JSON mapping: schema
// or lowerCamel field names, enums by name or number). Refuses invalid UTF-8,
// malformed JSON, fields the message does not have (unless allow_unknown),
// values of the wrong type, unknown enum names and strings that would encode
// as invalid UTF-8.
std::expected<Request, RequestError> ParseRequest(const pb::Descriptor& type,
                                                  std::string_view json, bool allow_unknown);
// The same for a message type or a method (its request type) named as
// LookupSymbol accepts; an unknown name is a RequestError without position.
std::expected<Request, RequestError> ParseRequest(std::string_view type_or_method,
                                                  std::string_view json, bool allow_unknown);

// A message as JSON with the schema's field names; pretty unless compact, with
// fields at their default when emit_defaults. Ends with a newline.
std::string FormatMessage(const pb::Message& message, bool emit_defaults, bool compact);

// "500ms", "5s", "2m", "1h", "1.5s"; "0" alone is zero.
std::expected<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text);

// "name: value" as request metadata: the name lower-cased, the value trimmed.
std::expected<std::pair<std::string, std::string>, std::string> ParseHeader(std::string_view text);

// The offset of the first byte that is not valid UTF-8, or npos.
std::size_t InvalidUtf8Offset(std::string_view text);

// A JSON string literal for text (which must be valid UTF-8).
std::string JsonQuote(std::string_view text);

// The bash completion script.
std::string BashCompletion();

}  // namespace velkora::boxctl
