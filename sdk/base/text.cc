// UTF-8 read strictly, and text made safe: as a JSON string, and for a
// terminal or a log line.
#include "sdk/base/text.h"

#include <algorithm>
#include <cstdint>

namespace velkora::sdk {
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
    // A continuation byte (0x80 to 0xBF) cannot start a sequence, nor can 0xF8 and above.
    return 0;
  }
  // Guards the reads below against a sequence cut off by the end of the text.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *point = (*point << 6) | (next & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length, to refuse overlong forms:
  // C0 AF decodes to 0x2F, which is below 0x80. The surrogates are refused too, such as ED A0 80
  // for U+D800.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*point < kMin[length] || *point > 0x10FFFF || (*point >= 0xD800 && *point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

constexpr char kHex[] = "0123456789abcdef";

// c is unsigned so that the shift gives an index from 0 to 15; a negative char would index outside
// kHex.
void AppendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Writes exactly four digits, so point must not exceed 0xFFFF; the callers pass only controls and
// the two separators. U+2028 gives the digits 2, 0, 2, 8.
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

namespace internal {

std::size_t InvalidUtf8At(std::string_view text) {
  std::uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Sequence(text, i, &point);
    // This is where the bad sequence starts, not the byte that broke it: for 61 C3 28 the result
    // is 1.
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  std::uint32_t point;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Sequence(text, i, &point);
    if (length == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8: the replacement character
      // Moves on by a single byte, so a truncated E2 82 becomes two replacement characters.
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
        // JSON itself requires only the controls below 0x20 to be escaped; the others are added
        // for terminals and line-based viewers.
        if (point < 0x20 || point == 0x7F || IsHiddenControl(point)) {
          AppendU(out, point);
        } else {
          // i has already moved past the character, so its start is i - length.
          out.append(text.data() + (i - length), length);
        }
    }
  }
  return out + "\"";
}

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
      // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
      // newline.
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
  // Rounds up to whole groups of three: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 digits and the rest is padding. The single byte "M" (0x4D) makes the
      // group 0x4D0000, whose first digits are 19 and 16, giving "TQ==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

}  // namespace internal
}  // namespace velkora::sdk
