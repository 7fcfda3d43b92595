// Secret fields: which names mark them, and their values replaced in a copy
// of a message before it is shown.
#include "sdk/json.h"

#include <cctype>

namespace velkora::sdk {

namespace pb = google::protobuf;

namespace {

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

}  // namespace velkora::sdk
