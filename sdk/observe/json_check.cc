// The checks JSON text passes before the platform's parser reads it: its
// syntax (RFC 8259), then the types of its members against the message's fields.
#include "sdk/observe/json_check.h"

#include <cctype>

#include <google/protobuf/struct.pb.h>

namespace velkora::sdk::internal {

namespace pb = google::protobuf;

namespace {

// Checks JSON syntax (RFC 8259) and reports the first fault with its offset.
class JsonChecker {
 public:
  // The checker keeps a view, not a copy, so the text must outlive it.
  explicit JsonChecker(std::string_view text) : s_(text) {}

  // Accepts exactly one JSON value of any kind with white space around it. The methods below share
  // the cursor i_: each starts at its first character, leaves i_ just after what it accepted, and
  // returns false once a fault is recorded.
  Result<void, JsonError> Check() {
    SkipSpace();
    if (i_ == s_.size()) return Fail("no JSON value (an empty request is {})");
    if (!Value(0)) return error_;
    SkipSpace();
    if (i_ != s_.size()) return Fail("unexpected text after the JSON value");
    return {};
  }

 private:
  // Bounds the recursion through Value, Object, Array and Items, and so the stack a hostile or
  // broken text can use. Objects and arrays count alike: 100 nested brackets pass, the 101st is
  // refused.
  static constexpr int kMaxDepth = 100;

  // Gives Check the recorded fault as its result, where the other methods need the false that
  // Error returns.
  JsonError Fail(std::string reason) {
    Error(std::move(reason));
    return error_;
  }
  // Records the fault at the current i_, so callers move i_ to the offending byte first. Only the
  // first fault is kept, and the constant false lets callers write "return Error(...)".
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
  // Chooses the form by its first character. depth is the number of brackets already open, so only
  // objects and arrays add to it.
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
        // The cast is needed because isdigit is undefined for a negative char, which a byte above
        // 0x7F can be.
        if (s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_]))) return Number();
        return Error("expected a JSON value");
    }
  }
  bool Word(std::string_view word) {
    // substr stops at the end of the text, so a shortened "tru" compares unequal rather than
    // reading past it. Letters after the word are left for the caller: in "truex" the x is refused
    // as unexpected text.
    if (s_.substr(i_, word.size()) != word) return Error("expected a JSON value");
    i_ += word.size();
    return true;
  }
  bool Digits() {
    if (i_ == s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return Error("expected a digit");
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return true;
  }
  // Takes an optional minus, an integer part, then an optional fraction and exponent, with at
  // least one digit in each. After a leading 0 no further digit is taken, so "01" stops at offset
  // 1 and the caller refuses the 1.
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
          // Moves to the last digit only; the shared step at the end of the loop goes past it.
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
    // The quote is tested before String, which skips its first character without looking.
    // Duplicate keys are not noticed here.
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
    // An empty list is accepted only here, right after the opening bracket. After a comma an
    // element must follow, so "[1,]" fails at offset 3, where Value meets the closing bracket.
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
  // Tests for the end of the text first, so callers may ask at any position; on false, i_ has not
  // moved.
  bool Take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  // Never goes past s_.size(), which substr in Word relies on: it throws for a start beyond the
  // end.
  std::size_t i_ = 0;
  JsonError error_;
};

// Declared ahead because CheckObject and CheckValue call each other for nested messages.
std::optional<std::string> CheckValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                      const std::string& where, bool allow_unknown);

// The members of a JSON object, through reflection: the platform's library
// is built without the sanitizers, and a ThreadSanitizer build lays out its
// map fields differently from it, so the map is never touched inline here.
template <class F>
std::optional<std::string> ForEachMember(const pb::Struct& object, F&& f) {
  const pb::Reflection& r = *object.GetReflection();
  // Field 1 of Struct is its map of members. Reflection shows a map as a repeated field of entry
  // messages, each with a key and a value.
  const pb::FieldDescriptor& fields = *object.GetDescriptor()->FindFieldByNumber(1);
  for (int i = 0; i < r.FieldSize(object, &fields); ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(object, &fields, i);
    const pb::Reflection& er = *entry.GetReflection();
    const std::string key = er.GetString(entry, entry.GetDescriptor()->map_key());
    // The cast holds because the map's value type in Struct is google.protobuf.Value, in its
    // generated class.
    const auto& value = static_cast<const pb::Value&>(
        er.GetMessage(entry, entry.GetDescriptor()->map_value()));
    // The first fault ends the walk. Map order is not defined, so with several faults it is not
    // fixed which one is reported.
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
    // Also covers a Value in which no kind is set.
    default: return "null";
  }
}

// Names the kind of the value but never the value, which may be a secret.
std::string Mismatch(const std::string& where, const char* expected, const pb::Value& value) {
  return "field \"" + where + "\": expected " + expected + ", got " + KindOf(value);
}

}  // namespace

Result<void, JsonError> CheckJsonSyntax(std::string_view text) {
  return JsonChecker(text).Check();
}

bool IsWellKnown(const pb::Descriptor& type) {
  // Goes by the path of the .proto file that declares the type, so nested types of such a file
  // count too.
  return type.file()->name().starts_with("google/protobuf/");
}

// Returns the first mismatch in words, or nullopt when the parser may go on. Nested messages come
// back here through CheckValue with a longer path, so a fault deep inside reads like
// "spec.env[HOME]" or "items[2].size".
std::optional<std::string> CheckObject(const pb::Descriptor& type, const pb::Struct& object,
                                       const std::string& path, bool allow_unknown) {
  return ForEachMember(object, [&](const std::string& key,
                                   const pb::Value& value) -> std::optional<std::string> {
    const pb::FieldDescriptor* field = type.FindFieldByName(key);
    // The mapping accepts a field's JSON name as well as its proto name. Whichever was used, the
    // error shows the proto name.
    for (int i = 0; field == nullptr && i < type.field_count(); ++i) {
      if (type.field(i)->json_name() == key) field = type.field(i);
    }
    if (field == nullptr) return std::nullopt;  // the parser reports it, or ignores it
    const std::string where = path.empty() ? field->name() : path + "." + field->name();
    if (value.kind_case() == pb::Value::kNullValue) return std::nullopt;  // the default
    // Must come before the is_repeated test: a map field is repeated too, and its JSON object
    // would be refused for not being an array.
    if (field->is_map()) {
      if (!value.has_struct_value()) return Mismatch(where, "an object", value);
      // Only the values are checked against a type; whether a key suits the map's key type is left
      // to the parser.
      const pb::FieldDescriptor& map_value = *field->message_type()->map_value();
      return ForEachMember(value.struct_value(), [&](const std::string& k, const pb::Value& v) {
        return CheckValue(map_value, v, where + "[" + k + "]", allow_unknown);
      });
    }
    if (field->is_repeated()) {
      if (!value.has_list_value()) return Mismatch(where, "an array", value);
      for (int i = 0; i < value.list_value().values_size(); ++i) {
        // CheckValue never looks at is_repeated, so the same field descriptor serves for one
        // element.
        auto e = CheckValue(*field, value.list_value().values(i),
                            where + "[" + std::to_string(i) + "]", allow_unknown);
        if (e) return e;
      }
      return std::nullopt;
    }
    return CheckValue(*field, value, where, allow_unknown);
  });
}

namespace {

std::optional<std::string> CheckValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                      const std::string& where, bool allow_unknown) {
  using F = pb::FieldDescriptor;
  const auto kind = value.kind_case();
  // Reached for a null inside an array or a map, which the parser then judges; CheckObject has
  // already let a null member pass.
  if (kind == pb::Value::kNullValue) return std::nullopt;
  switch (field.cpp_type()) {
    case F::CPPTYPE_STRING:
      if (kind != pb::Value::kStringValue) {
        // Only the kind is tested. Whether the text is valid base64 shows when the parser decodes
        // it.
        return Mismatch(where, field.type() == F::TYPE_BYTES ? "a base64 string" : "a string",
                        value);
      }
      return std::nullopt;
    case F::CPPTYPE_BOOL:
      if (kind != pb::Value::kBoolValue) return Mismatch(where, "true or false", value);
      return std::nullopt;
    case F::CPPTYPE_ENUM: {
      if (field.enum_type()->full_name() == "google.protobuf.NullValue") return std::nullopt;
      // A number is taken without looking it up among the enum's values.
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
      // where becomes the path prefix for the nested members.
      return CheckObject(*field.message_type(), value.struct_value(), where, allow_unknown);
    default:  // the numbers, which the mapping also takes in quotes
      // Range and digits are not tested: "abc" for an int32 passes here and is refused by the
      // parser, whose message ParseJson then strips of the value.
      if (kind != pb::Value::kNumberValue && kind != pb::Value::kStringValue) {
        return Mismatch(where, "a number", value);
      }
      return std::nullopt;
  }
}

}  // namespace
}  // namespace velkora::sdk::internal
