// The plugin's parameter, as protoc passes it (--vlk_out=KEY=VALUE,...:DIR,
// or --vlk_opt=KEY=VALUE): comma-separated key=value pairs, each key at most
// once. The keys:
//   mocks=true|false           whether to write mocks/x.mock.h (true)
//   reference_page=true|false  whether to write x.dox (true)
#pragma once

#include <optional>
#include <string>

namespace vlk::codegen {

struct Options {
  bool mocks = true;
  bool reference_page = true;
};

// The options parameter sets; nullopt, with *error naming the pair and the
// keys there are, where a key is unknown or given twice, or its value is not
// true or false.
std::optional<Options> ParseOptions(const std::string& parameter, std::string* error);

}  // namespace vlk::codegen
