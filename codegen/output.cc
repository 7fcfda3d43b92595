/*
 * Runs a writer's callback over a newly opened output, reporting failure through *error, and
 * prints stream-class aliases.
 */
#include "codegen/output.h"

#include <memory>

#include <google/protobuf/io/zero_copy_stream.h>

namespace vlk::codegen {

bool WriteFile(pb::compiler::GeneratorContext* context, const std::string& name,
               const std::function<void(pb::io::Printer&)>& write, std::string* error) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
  if (out == nullptr) {
    *error = "cannot open " + name + " for writing";
    return false;
  }
  // Declared after out so that it is destroyed first, returning its unused buffer while the stream
  // still exists.
  pb::io::Printer p(out.get(), '$');
  write(p);
  if (p.failed()) {
    *error = "writing " + name + " failed";
    return false;
  }
  return true;
}

void PrintAlias(pb::io::Printer& p, const Method& m, const std::string& name,
                const std::string& role, const std::string& lead) {
  // With name "server_stream", this reads server_stream and server_stream_type; a missing one
  // makes at() throw.
  p.Print(m.With({{"lead", lead},
                  {"doc", MethodDoc(m, "", role)},
                  {"alias", m[name]},
                  {"aliased", m[name + "_type"]}}),
          "$lead$$doc$using $alias$ = $aliased$;\n");
}

}  // namespace vlk::codegen
