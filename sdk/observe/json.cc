#include "sdk/json.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "sdk/base/text.h"

namespace velkora::sdk {

namespace pb = google::protobuf;

StatusOr<const pb::Message*> Prototype(const pb::Descriptor& type) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
  if (prototype == nullptr) {
    return Error(StatusCode::NOT_FOUND,
                 "the message type " + type.full_name() + " is not compiled into this program");
  }
  return prototype;
}

namespace {

// Checks JSON syntax (RFC 8259) and reports the first fault with its offset.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : s_(text) {}

  Result<void, JsonError> Check() {
    SkipSpace();
    if (i_ == s_.size()) return Fail("no JSON value (an empty request is {})");
    if (!Value(0)) return error_;
    SkipSpace();
    if (i_ != s_.size()) return Fail("unexpected text after the JSON value");
    return {};
  }

 private:
  static constexpr int kMaxDepth = 100;

  JsonError Fail(std::string reason) {
    Error(std::move(reason));
    return error_;
  }
  bool Error(std::string reason) {
    if (error_.reason.empty()) {
      error_.offset = i_;
      error_.reason = std::move(reason);
    }
    return false;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Value(int depth) {
    if (i_ == s_.size()) return Error("unexpected end of the JSON text, a value was expected");
    switch (s_[i_]) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default:
        if (s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_]))) return Number();
        return Error("expected a JSON value");
    }
  }
  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Error("expected a JSON value");
    i_ += word.size();
    return true;
  }
  bool Digits() {
    if (i_ == s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return Error("expected a digit");
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return true;
  }
  bool Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Error("control character in a string (escape it)");
      if (c == '\\') {
        ++i_;
        if (i_ == s_.size()) break;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              i_ += k;
              return Error("\\u must be followed by four hexadecimal digits");
            }
          }
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Error("invalid escape in a string");
        }
      }
      ++i_;
    }
    return Error("unterminated string");
  }
  bool Object(int depth) {
    return Items(depth, '}', "an object", [&] {
      if (i_ == s_.size() || s_[i_] != '"') return Error("expected an object key in double quotes");
      if (!String()) return false;
      SkipSpace();
      if (!Take(':')) return Error("expected ':' after an object key");
      SkipSpace();
      return Value(depth);
    });
  }
  bool Array(int depth) {
    return Items(depth, ']', "an array", [&] { return Value(depth); });
  }
  // The members of an object or the elements of an array, from the opening
  // bracket: element() reads one at a time, ',' separates them, close ends.
  template <class Element>
  bool Items(int depth, char close, const char* what, Element element) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    ++i_;
    SkipSpace();
    if (Take(close)) return true;
    while (true) {
      SkipSpace();
      if (!element()) return false;
      SkipSpace();
      if (Take(',')) continue;
      if (Take(close)) return true;
      return Error(std::string("expected ',' or '") + close + "' in " + what);
    }
  }
  bool Take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  JsonError error_;
};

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

std::optional<std::string> CheckValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                      const std::string& where, bool allow_unknown);

// The members of a JSON object, through reflection: the platform's library
// is built without the sanitizers, and a ThreadSanitizer build lays out its
// map fields differently from it, so the map is never touched inline here.
template <class F>
std::optional<std::string> ForEachMember(const pb::Struct& object, F&& f) {
  const pb::Reflection& r = *object.GetReflection();
  const pb::FieldDescriptor& fields = *object.GetDescriptor()->FindFieldByNumber(1);
  for (int i = 0; i < r.FieldSize(object, &fields); ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(object, &fields, i);
    const pb::Reflection& er = *entry.GetReflection();
    const std::string key = er.GetString(entry, entry.GetDescriptor()->map_key());
    const auto& value = static_cast<const pb::Value&>(
        er.GetMessage(entry, entry.GetDescriptor()->map_value()));
    if (auto e = f(key, value)) return e;
  }
  return std::nullopt;
}

// What a JSON value is, in words.
const char* KindOf(const pb::Value& value) {
  switch (value.kind_case()) {
    case pb::Value::kNumberValue: return "a number";
    case pb::Value::kStringValue: return "a string";
    case pb::Value::kBoolValue: return "a boolean";
    case pb::Value::kStructValue: return "an object";
    case pb::Value::kListValue: return "an array";
    default: return "null";
  }
}

std::string Mismatch(const std::string& where, const char* expected, const pb::Value& value) {
  return "field \"" + where + "\": expected " + expected + ", got " + KindOf(value);
}

bool IsWellKnown(const pb::Descriptor& type) {
  return type.file()->name().starts_with("google/protobuf/");
}

// The types of a JSON object's members against the message's fields, before
// the platform's parser sees them: its errors quote the refused value, which
// may be a password. These name the field and what was expected instead.
// The parser also takes "true", "yes", "1" and the like in quotes for a bool;
// the JSON mapping has true and false only.
std::optional<std::string> CheckObject(const pb::Descriptor& type, const pb::Struct& object,
                                       const std::string& path, bool allow_unknown) {
  return ForEachMember(object, [&](const std::string& key,
                                   const pb::Value& value) -> std::optional<std::string> {
    const pb::FieldDescriptor* field = type.FindFieldByName(key);
    for (int i = 0; field == nullptr && i < type.field_count(); ++i) {
      if (type.field(i)->json_name() == key) field = type.field(i);
    }
    if (field == nullptr) return std::nullopt;  // the parser reports it, or ignores it
    const std::string where = path.empty() ? field->name() : path + "." + field->name();
    if (value.kind_case() == pb::Value::kNullValue) return std::nullopt;  // the default
    if (field->is_map()) {
      if (!value.has_struct_value()) return Mismatch(where, "an object", value);
      const pb::FieldDescriptor& map_value = *field->message_type()->map_value();
      return ForEachMember(value.struct_value(), [&](const std::string& k, const pb::Value& v) {
        return CheckValue(map_value, v, where + "[" + k + "]", allow_unknown);
      });
    }
    if (field->is_repeated()) {
      if (!value.has_list_value()) return Mismatch(where, "an array", value);
      for (int i = 0; i < value.list_value().values_size(); ++i) {
        auto e = CheckValue(*field, value.list_value().values(i),
                            where + "[" + std::to_string(i) + "]", allow_unknown);
        if (e) return e;
      }
      return std::nullopt;
    }
    return CheckValue(*field, value, where, allow_unknown);
  });
}

std::optional<std::string> CheckValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                      const std::string& where, bool allow_unknown) {
  using F = pb::FieldDescriptor;
  const auto kind = value.kind_case();
  if (kind == pb::Value::kNullValue) return std::nullopt;
  switch (field.cpp_type()) {
    case F::CPPTYPE_STRING:
      if (kind != pb::Value::kStringValue) {
        return Mismatch(where, field.type() == F::TYPE_BYTES ? "a base64 string" : "a string",
                        value);
      }
      return std::nullopt;
    case F::CPPTYPE_BOOL:
      if (kind != pb::Value::kBoolValue) return Mismatch(where, "true or false", value);
      return std::nullopt;
    case F::CPPTYPE_ENUM: {
      if (field.enum_type()->full_name() == "google.protobuf.NullValue") return std::nullopt;
      if (kind != pb::Value::kStringValue && kind != pb::Value::kNumberValue) {
        return Mismatch(where, "an enum name or number", value);
      }
      // An enum name is a word of the schema, not a secret: an unknown one is
      // named (a secret-named field excepted) with where the names are.
      if (kind == pb::Value::kStringValue && !allow_unknown &&
          field.enum_type()->FindValueByName(value.string_value()) == nullptr) {
        std::string text = "field \"" + where + "\": ";
        text += IsSecretFieldName(field.name()) ? std::string("the name")
                                                : "\"" + value.string_value() + "\"";
        return text + " is not a value of " + field.enum_type()->full_name() +
               " (boxctl describe " + field.enum_type()->full_name() + " lists them)";
      }
      return std::nullopt;
    }
    case F::CPPTYPE_MESSAGE:
      // Well-known types have JSON forms of their own.
      if (IsWellKnown(*field.message_type())) return std::nullopt;
      if (kind != pb::Value::kStructValue) return Mismatch(where, "an object", value);
      return CheckObject(*field.message_type(), value.struct_value(), where, allow_unknown);
    default:  // the numbers, which the mapping also takes in quotes
      if (kind != pb::Value::kNumberValue && kind != pb::Value::kStringValue) {
        return Mismatch(where, "a number", value);
      }
      return std::nullopt;
  }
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

// "REDACTED" read as base64: bytes that JSON shows as that text.
const std::string& RedactedBytes() {
  static const std::string bytes("\x44\x40\xc0\x09\x31\x03", 6);
  return bytes;
}

void Redact(pb::Message* message, bool all);

void RedactField(pb::Message* message, const pb::FieldDescriptor& field, bool secret) {
  const pb::Reflection& r = *message->GetReflection();
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    if (field.is_map()) {
      // Entries: the key stays, the value is redacted as the field would be.
      const pb::FieldDescriptor& value = *field.message_type()->map_value();
      for (int i = 0; i < r.FieldSize(*message, &field); ++i) {
        RedactField(r.MutableRepeatedMessage(message, &field, i), value, secret);
      }
    } else if (field.is_repeated()) {
      for (int i = 0; i < r.FieldSize(*message, &field); ++i) {
        Redact(r.MutableRepeatedMessage(message, &field, i), secret);
      }
    } else if (r.HasField(*message, &field)) {
      Redact(r.MutableMessage(message, &field), secret);
    }
    return;
  }
  if (!secret) return;
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
    static const std::string kText = "REDACTED";
    const std::string& value =
        field.type() == pb::FieldDescriptor::TYPE_BYTES ? RedactedBytes() : kText;
    if (field.is_repeated()) {
      for (int i = 0; i < r.FieldSize(*message, &field); ++i) {
        r.SetRepeatedString(message, &field, i, value);
      }
    } else if (field.has_presence() ? r.HasField(*message, &field)
                                    : !r.GetString(*message, &field).empty()) {
      // An empty secret stays empty: that it is empty is worth seeing.
      r.SetString(message, &field, value);
    }
    return;
  }
  r.ClearField(message, &field);
}

void Redact(pb::Message* message, bool all) {
  const pb::Descriptor& type = *message->GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    RedactField(message, field, all || IsSecretFieldName(field.name()));
  }
  // Fields the schema does not know are bytes of unknown meaning.
  message->GetReflection()->MutableUnknownFields(message)->Clear();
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
  if (auto syntax = JsonChecker(json).Check(); !syntax) {
    return Located(json, std::move(syntax).error());
  }
  auto prototype = Prototype(type);
  if (!prototype) return Reason(prototype.error().message());

  // Types first: the parser's own errors would quote the refused value.
  if (const std::size_t first = json.find_first_not_of(" \t\r\n");
      json[first] == '{' && !IsWellKnown(type)) {
    pb::Struct tree;
    if (pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &tree).ok()) {
      if (auto e = CheckObject(type, tree, "", allow_unknown)) {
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

bool IsSecretFieldName(std::string_view name) {
  static constexpr std::string_view kContained[] = {"password", "passwd", "passphrase", "secret",
                                                    "token", "credential", "cookie"};
  static constexpr std::string_view kWhole[] = {"pwd", "key", "auth", "pin", "apikey", "privkey"};
  std::string word;
  auto check = [&] {
    if (word.empty()) return false;
    for (std::string_view w : kContained) {
      if (word.find(w) != std::string::npos) return true;
    }
    for (std::string_view w : kWhole) {
      if (word == w) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    const bool boundary = c == '_' || c == '-' ||
                          (upper && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])));
    if (boundary) {
      if (check()) return true;
      word.clear();
    }
    if (c != '_' && c != '-') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return check();
}

void RedactSecrets(pb::Message* message) { Redact(message, false); }

namespace {

// The length of the valid UTF-8 sequence at text[i] (its code point in
// *point), or 0 where none starts.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, std::uint32_t* point) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t length;
  if (c < 0x80) {
    *point = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2;
    *point = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    *point = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    *point = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *point = (*point << 6) | (next & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*point < kMin[length] || *point > 0x10FFFF || (*point >= 0xD800 && *point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void AppendU(std::string& out, std::uint32_t point) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 15];
}

// Code points a terminal may act on, beyond C0 and DEL: the C1 controls, and
// the line and paragraph separators that some viewers break lines at.
bool IsHiddenControl(std::uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029;
}

}  // namespace

std::size_t InvalidUtf8Offset(std::string_view text) {
  std::uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  std::uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8: the replacement character
      ++i;
      continue;
    }
    i += length;
    switch (point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (point < 0x20 || point == 0x7F || IsHiddenControl(point)) {
          AppendU(out, point);
        } else {
          out.append(text.data() + (i - length), length);
        }
    }
  }
  return out + "\"";
}

namespace internal {

void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  std::uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(text[i++]));
      continue;
    }
    const std::string_view character = text.substr(i, length);
    i += length;
    switch (point) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      default:
        if (point < 0x20 || point == 0x7F) {
          AppendHexByte(out, "\\x", static_cast<unsigned char>(point));
        } else if (IsHiddenControl(point)) {
          AppendU(out, point);
        } else {
          out += character;
        }
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

}  // namespace internal
}  // namespace velkora::sdk
