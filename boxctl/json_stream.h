// A stream of JSON values, one after another with whitespace between them,
// as boxctl reads the requests of a client or bidirectional stream.
#pragma once

#include <expected>
#include <istream>
#include <optional>
#include <string>

namespace velkora::boxctl {

// Reads the values of in one at a time, only as far as each needs, so that
// requests typed at a terminal go out as soon as each is complete.
class JsonValueStream {
 public:
  explicit JsonValueStream(std::istream& in) : in_(in) {}

  // The text of the next value; std::nullopt once only whitespace is left; an
  // error when the input ends inside a value or a value ends with an
  // unbalanced bracket. The value itself is checked by whoever parses it.
  std::expected<std::optional<std::string>, std::string> Next();

 private:
  std::istream& in_;
};

}  // namespace velkora::boxctl
