// Text that came from outside (a peer, a file, the user) made safe to print
// on a terminal or in one log line. Shared by the trace and by boxctl.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkora::sdk::internal {

// Appends text with every character that could move the cursor, retitle or
// recolour a terminal, or break a line escaped as in C: a backslash is
// doubled; \n, \r and \t as such; other C0 controls and DEL as \xNN; the C1
// controls (U+0080 to U+009F), U+2028 and U+2029 as \uNNNN; a byte that is
// not part of valid UTF-8 as \xNN. With quotes, '"' becomes \" as well.
// Everything else, printable UTF-8 included, stays as it is.
void AppendEscaped(std::string& out, std::string_view text, bool quotes = false);

// The same, as a new string.
std::string Escaped(std::string_view text);

// The offset of the first byte that is not valid UTF-8, or npos (the
// definition of sdk::InvalidUtf8Offset).
std::size_t InvalidUtf8At(std::string_view text);

// A JSON string literal for text, always valid JSON (the definition of
// sdk::JsonQuote).
std::string JsonQuoted(std::string_view text);

// Standard base64 with padding (RFC 4648), as binary metadata is shown.
std::string Base64(std::string_view bytes);

}  // namespace velkora::sdk::internal
