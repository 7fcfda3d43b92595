// Messages to and from JSON through the platform's converter: the checks
// first, its errors without the values they quote, secrets redacted on the way out.
#include "sdk/json.h"

#include <algorithm>
#include <cctype>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "sdk/base/text.h"
#include "sdk/observe/json_check.h"

namespace velkora::sdk {

namespace pb = google::protobuf;

std::size_t InvalidUtf8Offset(std::string_view text) { return internal::InvalidUtf8At(text); }

std::string JsonQuote(std::string_view text) { return internal::JsonQuoted(text); }

StatusOr<const pb::Message*> Prototype(const pb::Descriptor& type) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
  if (prototype == nullptr) {
    return Error(StatusCode::NOT_FOUND,
                 "the message type " + type.full_name() + " is not compiled into this program");
  }
  return prototype;
}

namespace {

JsonError Located(std::string_view text, JsonError error) {
  if (error.offset == JsonError::kNoPosition) return error;
  error.line = 1;
  error.column = 1;
  for (std::size_t i = 0; i < error.offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++error.line;
      error.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++error.column;  // continuation bytes belong to the character before
    }
  }
  return error;
}

JsonError Reason(std::string reason) {
  JsonError error;
  error.reason = std::move(reason);
  return error;
}

// The platform parser's message without the value it quotes: it says
// "(path): invalid value VALUE for type TYPE", and for well-known types puts
// the value inside its own words too.
std::string WithoutValue(std::string what) {
  what.resize(std::min(what.size(), what.find('\n')));
  if (what.starts_with(": ")) what.erase(0, 2);
  const std::size_t invalid = what.find("invalid value");
  if (invalid == std::string::npos) return what;
  std::string field;
  if (what.starts_with("(")) {
    if (const std::size_t close = what.find("): "); close != std::string::npos && close < invalid) {
      field = what.substr(1, close - 1);
    }
  }
  std::string type;
  if (const std::size_t for_type = what.rfind(" for type "); for_type != std::string::npos) {
    type = what.substr(for_type + 10);
    if (type.starts_with("type.googleapis.com/")) type.erase(0, 20);
    if (type.starts_with("TYPE_")) {
      type.erase(0, 5);
      for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  std::string text = field.empty() ? std::string("a value") : "field \"" + field + "\"";
  if (type == "bytes") return text + " is not valid base64 (standard or URL-safe)";
  text += " is not a valid ";
  text += type.empty() ? std::string("value of its type") : type;
  if (type.find("int") != std::string::npos) text += " (a whole number in its range)";
  return text;
}

}  // namespace

std::string JsonError::ToString() const {
  if (offset == kNoPosition) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Result<std::unique_ptr<pb::Message>, JsonError> ParseJson(const pb::Descriptor& type,
                                                                 std::string_view json,
                                                                 bool allow_unknown) {
  if (std::size_t bad = InvalidUtf8Offset(json); bad != std::string_view::npos) {
    JsonError error;
    error.offset = bad;
    error.reason = "invalid UTF-8";
    return Located(json, std::move(error));
  }
  if (auto syntax = internal::CheckJsonSyntax(json); !syntax) {
    return Located(json, std::move(syntax).error());
  }
  auto prototype = Prototype(type);
  if (!prototype) return Reason(prototype.error().message());

  // Types first: the parser's own errors would quote the refused value.
  if (const std::size_t first = json.find_first_not_of(" \t\r\n");
      json[first] == '{' && !internal::IsWellKnown(type)) {
    pb::Struct tree;
    if (pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &tree).ok()) {
      if (auto e = internal::CheckObject(type, tree, "", allow_unknown)) {
        return Reason("not a valid " + type.full_name() + ": " + *e);
      }
    }
  }
  std::unique_ptr<pb::Message> message((*prototype)->New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = allow_unknown;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()),
                                              message.get(), options);
  if (!status.ok()) {
    return Reason("not a valid " + type.full_name() + ": " +
                                  WithoutValue(std::string(status.message())));
  }
  // Escapes such as a lone "\ud800" decode to bytes that are not UTF-8, which
  // the encoder writes without complaint but the gateway would refuse.
  std::string encoded;
  if (!message->SerializeToString(&encoded)) {
    return Reason("cannot encode " + type.full_name());
  }
  std::unique_ptr<pb::Message> check(message->New());
  if (!check->ParseFromString(encoded)) {
    return 
        Reason("not a valid " + type.full_name() + ": a string would hold invalid UTF-8");
  }
  return message;
}

std::string ToJson(const pb::Message& message, const JsonFormat& format) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = !format.compact;
  options.always_print_primitive_fields = format.emit_defaults;
  options.preserve_proto_field_names = true;
  std::unique_ptr<pb::Message> redacted;
  const pb::Message* shown = &message;
  if (format.redact_secrets) {
    redacted.reset(message.New());
    redacted->CopyFrom(message);
    RedactSecrets(redacted.get());
    shown = redacted.get();
  }
  std::string out;
  auto status = pb::util::MessageToJsonString(*shown, &out, options);
  if (!status.ok()) {
    // Only a broken registry gets here; say so rather than print half.
    return "{\"error\": " + JsonQuote(std::string(status.message())) + "}";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velkora::sdk
