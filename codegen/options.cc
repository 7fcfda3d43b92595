/*
 * Turns the plugin's parameter string into an Options, stopping at the first bad pair with a
 * message in *error. Keys that are not given keep their defaults, so an empty parameter succeeds.
 */
#include "codegen/options.h"

#include <set>
#include <utility>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>

namespace vlk::codegen {

namespace {

constexpr char kKnown[] = "the parameters are mocks=true|false and reference_page=true|false";

}  // namespace

std::optional<Options> ParseOptions(const std::string& parameter, std::string* error) {
  Options options;
  std::vector<std::pair<std::string, std::string>> pairs;
  google::protobuf::compiler::ParseGeneratorParameter(parameter, &pairs);
  std::set<std::string> seen;
  for (const auto& [key, value] : pairs) {
    // Points into the local options, so a new key needs a branch here and a mention in kKnown.
    bool* flag = key == "mocks"            ? &options.mocks
                 : key == "reference_page" ? &options.reference_page
                                           : nullptr;
    if (flag == nullptr) {
      *error = "unknown parameter \"" + key + "\"; " + kKnown;
      return std::nullopt;
    }
    if (!seen.insert(key).second) {
      *error = "parameter \"" + key + "\" is given twice";
      return std::nullopt;
    }
    // A bare key, as in "mocks", parses to an empty value just as "mocks=" does; both end here.
    if (value.empty()) {
      *error = "parameter \"" + key + "\" needs a value (" + key + "=true or " + key + "=false)";
      return std::nullopt;
    }
    if (value != "true" && value != "false") {
      *error = "parameter \"" + key + "\" is \"" + value + "\"; it takes true or false";
      return std::nullopt;
    }
    *flag = value == "true";
  }
  return options;
}

}  // namespace vlk::codegen
