/*
 * Cuts an input stream into the texts of successive JSON values by tracking only strings and
 * bracket nesting, leaving the grammar to the parser. Next() skips whitespace, then the first
 * character picks the scan for a bare word or for a quoted or bracketed value. Between calls the
 * position lives in the istream alone.
 */
#include "boxctl/json_stream.h"

#include <cctype>
#include <vector>

#include "sdk/base/file.h"

namespace velkora::boxctl {
namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsStructural(int c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

std::string JsonValueStream::TooLong() const {
  return "the request is larger than " + sdk::internal::SizeText(limit_);
}

sdk::Result<std::optional<std::string>, std::string> JsonValueStream::Next() {
  const auto unreadable = [] { return sdk::Unexpected(std::string("the input cannot be read")); };
  int c = in_.get();
  while (c != EOF && IsSpace(c)) c = in_.get();
  if (c == EOF) {
    if (in_.bad()) return unreadable();
    return std::nullopt;
  }
  std::string text(1, static_cast<char>(c));
  // A stray comma or closing bracket lands here too: "{} , {}" yields "," as its second value, for
  // the parser to refuse.
  if (c != '{' && c != '[' && c != '"') {
    // A bare word or number: up to the next space or bracket.
    while (in_.peek() != EOF && !IsSpace(in_.peek()) && !IsStructural(in_.peek())) {
      if (text.size() >= limit_) return sdk::Unexpected(TooLong());
      text += static_cast<char>(in_.get());
    }
    if (in_.bad()) return unreadable();
    return text;
  }
  std::vector<char> open;  // the brackets still to close
  bool in_string = c == '"';
  if (!in_string) open.push_back(static_cast<char>(c));
  bool escaped = false;
  while ((c = in_.get()) != EOF) {
    // Tested before the append, so a value of exactly limit_ bytes still passes.
    if (text.size() >= limit_) return sdk::Unexpected(TooLong());
    text += static_cast<char>(c);
    if (in_string) {
      if (escaped) {
        // An escape covers one character, so in "a\\" the second backslash is used up and the
        // quote closes the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (open.empty()) return text;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(static_cast<char>(c));
    } else if (c == '}' || c == ']') {
      // open is never empty here: a top-level string returns at its closing quote, a bracketed
      // value at its last bracket.
      if (open.back() != (c == '}' ? '{' : '[')) {
        return sdk::Unexpected(std::string("'") + static_cast<char>(c) + "' closes a '" +
                               open.back() + "'");
      }
      open.pop_back();
      if (open.empty()) return text;
    }
  }
  if (in_.bad()) return unreadable();
  return sdk::Unexpected(std::string("the input ends inside the value"));
}

}  // namespace velkora::boxctl
