// How the transport's messages name a file, a target or a peer's words: in
// double quotes, as given.
#pragma once

#include <string>
#include <string_view>

namespace velkora::sdk::internal {

inline std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

}  // namespace velkora::sdk::internal
