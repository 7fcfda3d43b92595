// The server writer: for a schema file x.proto, x.server.h and x.server.cc,
// which only the testing library compiles. For every service of the file,
// whatever its kinds of call: its server interface (a virtual operation per
// method, each answering Unimplemented until overridden, with the server side
// of its streams), its descriptor table and the adapter that serves it
// (New<Service>ServerService). The client library has no server side.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Writes x.server.h and x.server.cc; false, with *error set, where writing
// failed.
bool WriteServer(const File& file, pb::compiler::GeneratorContext* context, std::string* error);

}  // namespace vlk::codegen
