// The parts of boxctl that do not talk to the gateway: finding methods and
// symbols in the registry, building requests from JSON, formatting answers,
// describing schemas, durations and the shell completion script.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "sdk/json.h"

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
// ignored, also against the last dotted part), nearest first; none for a
// name over 256 characters.
std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t count = 3);

// "unknown WHAT "NAME"; closest:" and the closest candidates, one a line; a
// name over 256 characters is shown shortened, with no suggestion.
std::string UnknownName(std::string_view what, std::string_view name,
                        const std::vector<std::string>& candidates);

// A method by full name ("velkora.apis.common.BoxService.QueryInfo"), method
// path with or without the leading slash, or the record's form ("Box.QueryInfo").
// The error names the closest methods the registry holds.
sdk::Result<const pb::MethodDescriptor*, std::string> LookupMethod(std::string_view name);
// Any symbol by full name, a method in any of LookupMethod's forms, or a
// service by its record member ("Box").
sdk::Result<Symbol, std::string> LookupSymbol(std::string_view name);

// "unary", "server streaming", "client streaming" or "bidirectional".
std::string_view MethodKind(const pb::MethodDescriptor& method);
// The method's security requirement in words, or "none".
std::string RequirementText(const pb::MethodDescriptor& method);
// A symbol as schema source text; a method also with its request and response
// types, kind and security requirement.
std::string Describe(const Symbol& symbol);

// Why a request could not be built (the library's JSON reader's error).
using RequestError = sdk::JsonError;

struct Request {
  std::unique_ptr<pb::Message> message;
  std::string encoded;  // the exact bytes that go on the wire
};

// Builds a request of `type` from JSON text, with the checks of sdk::ParseJson.
sdk::Result<Request, RequestError> ParseRequest(const pb::Descriptor& type,
                                                  std::string_view json, bool allow_unknown);
// The same for a message type or a method (its request type) named as
// LookupSymbol accepts; an unknown name is a RequestError without position.
sdk::Result<Request, RequestError> ParseRequest(std::string_view type_or_method,
                                                  std::string_view json, bool allow_unknown);

// A message as JSON with the schema's field names; pretty unless compact, with
// fields at their default when emit_defaults. Ends with a newline.
std::string FormatMessage(const pb::Message& message, bool emit_defaults, bool compact);

// "500ms", "5s", "2m", "1h", "1.5s"; "0" alone is zero. A duration above zero
// but under 1 ms is refused, not rounded to zero.
sdk::Result<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text);

// "name: value" as request metadata: the name lower-cased, the value trimmed.
// The error says what is wrong without repeating the text, which may hold a
// credential ("no ':' between name and value").
sdk::Result<std::pair<std::string, std::string>, std::string> ParseHeader(std::string_view text);

// True for metadata names that carry credentials: authorization,
// proxy-authorization, cookie, set-cookie, and any name that contains token,
// key, secret, password, session or auth (letter case ignored).
bool IsCredentialMetadata(std::string_view name);

// A metadata value as -v shows it: "<masked, N bytes>" for a credential
// (unless show_secrets), "base64:..." for a -bin name, otherwise as it is
// (the caller escapes the line it goes into).
std::string ShowMetadataValue(std::string_view name, std::string_view value, bool show_secrets);

using sdk::InvalidUtf8Offset;
using sdk::JsonQuote;

// The bash completion script.
std::string BashCompletion();

}  // namespace velkora::boxctl
