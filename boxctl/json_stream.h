// A stream of JSON values, one after another with whitespace between them,
// as boxctl reads the requests of a client or bidirectional stream.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "sdk/status.h"

namespace velkora::boxctl {

// Reads the values of in one at a time, only as far as each needs, so that
// requests typed at a terminal go out as soon as each is complete.
class JsonValueStream {
 public:
  // A value longer than limit bytes is refused when it grows past it.
  JsonValueStream(std::istream& in, std::size_t limit) : in_(in), limit_(limit) {}

  // The text of the next value; std::nullopt once only whitespace is left; an
  // error when the input ends inside a value, a value ends with an
  // unbalanced bracket, grows past the limit or the input cannot be read.
  // The value itself is checked by whoever parses it.
  sdk::Result<std::optional<std::string>, std::string> Next();

 private:
  std::string TooLong() const;

  std::istream& in_;
  std::size_t limit_;
};

}  // namespace velkora::boxctl
