// protoc-gen-vlk, the protoc plugin that writes the generated code of the
// gateway client library. For a schema file x.proto with services:
//   x.client.h, x.client.cc   the typed clients (client_writer.h)
//   x.server.h, x.server.cc   the server interfaces, tables and adapters,
//                             which the testing library compiles (server_writer.h)
//   mocks/x.mock.h            GoogleMock mocks of the server interfaces, and
//   mocks/x.client_mock.h     of the clients' stubs (mock_writer.h)
//   x.dox                     the file's page of the API reference (reference_writer.h)
// every one printed from the names made once per file (names.h). Its
// parameter is parsed by options.h; an unknown one is refused.
//
//   protoc --plugin=protoc-gen-vlk=PATH --vlk_out=[PARAMETER:]OUT_DIR x.proto
//
// The stored copies of its output (codegen/golden/) show any change to it as
// a diff: tools/update-golden.sh writes them afresh.
#include <optional>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>

#include "codegen/client_writer.h"
#include "codegen/mock_writer.h"
#include "codegen/names.h"
#include "codegen/options.h"
#include "codegen/reference_writer.h"
#include "codegen/server_writer.h"

namespace {

namespace pb = google::protobuf;
namespace cg = vlk::codegen;

class Generator final : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    const std::optional<cg::Options> options = cg::ParseOptions(parameter, error);
    if (!options) return false;
    if (file->service_count() == 0) return true;
    // The generated code's namespace is the package's.
    if (file->package().empty()) {
      *error = "its services need a package: the generated code's C++ namespace is made from it";
      return false;
    }
    const cg::File names = cg::MakeFile(file);
    return cg::WriteClient(names, context, error) && cg::WriteServer(names, context, error) &&
           (!options->mocks || cg::WriteMock(names, context, error)) &&
           (!options->reference_page || cg::WriteReferencePage(names, context, error));
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
