// Messages as JSON (the protobuf JSON mapping), read strictly and written
// with the schema's field names: the one JSON form that boxctl, the stand-in
// gateway and the call trace share.
#pragma once

#include "sdk/config.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "sdk/status.h"

namespace velkora::sdk {

/// Why JSON could not be read as a message; offset, line and column (1-based,
/// columns in characters) locate the fault in the text where one is known.
struct JsonError {
  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);  ///< no offset known
  std::size_t offset = kNoPosition;  ///< byte offset in the text
  int line = 0;                      ///< 1-based; 0 when unknown
  int column = 0;                    ///< 1-based, in characters; 0 when unknown
  std::string reason;                ///< what is wrong, in words

  /// "line 1, column 7: expected ':' after an object key", or the reason alone.
  std::string ToString() const;
};

/// Reads a message of `type` from JSON text: schema or lowerCamel field names,
/// enums by name or number. Refuses invalid UTF-8, malformed JSON, fields the
/// message does not have (unless allow_unknown), values of the wrong type
/// (also a bool written as a string), unknown enum names, and strings that
/// would encode as invalid UTF-8. The type must be compiled into the program.
Result<std::unique_ptr<google::protobuf::Message>, JsonError> ParseJson(
    const google::protobuf::Descriptor& type, std::string_view json, bool allow_unknown = false);

/// The registered prototype of a message type: its New() makes an empty message.
/// NotFound if the type is not compiled into the program.
StatusOr<const google::protobuf::Message*> Prototype(
    const google::protobuf::Descriptor& type);

/// How ToJson writes a message.
struct JsonFormat {
  bool compact = false;        ///< one line, no spaces
  bool emit_defaults = false;  ///< also fields at their default value
  /// Values of fields whose names mark them as secrets (IsSecretFieldName), at
  /// any depth, replaced by "REDACTED": for logs and traces.
  bool redact_secrets = false;
};

/// A message as JSON with the schema's field names, without a final newline.
std::string ToJson(const google::protobuf::Message& message, const JsonFormat& format = {});

/// True for field names that hold secrets: a word (split at '_' and at
/// lower-to-upper case changes) that is or contains password, passwd, pwd,
/// passphrase, secret, token, credential, cookie, or is key, auth or pin
/// ("new_password", "configKey", "access_token"; not "keywords").
bool IsSecretFieldName(std::string_view name);

/// Replaces the values of secret-named fields of message, recursively through
/// nested, repeated and map fields: strings and bytes by "REDACTED" (bytes show
/// as that text in JSON), other values cleared; every field of a secret-named
/// message field is treated as secret. Map keys stay.
void RedactSecrets(google::protobuf::Message* message);

/// The offset of the first byte that is not valid UTF-8, or npos.
std::size_t InvalidUtf8Offset(std::string_view text);

/// A JSON string literal for text: always valid JSON, whatever the bytes. A
/// byte that is not UTF-8 becomes U+FFFD; control characters (C0, DEL, C1),
/// U+2028 and U+2029 are escaped as \\uNNNN (or \\n, \\r, \\t).
std::string JsonQuote(std::string_view text);

}  // namespace velkora::sdk
