// The client writer: for a schema file x.proto, x.client.h and x.client.cc,
// a typed client per service. Every operation (blocking, non-blocking over a
// completion token, and the followers of server streams) is a thin call into
// the library's shared call paths, so clients differ only in names, types
// and method paths; each carries its method's schema comment as a Doxygen
// comment, with the method path and links to its request and response types.
// The client files hold no server side: that is all in x.server.h
// (server_writer.h).
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Writes x.client.h and x.client.cc; false, with *error set, where writing
// failed.
bool WriteClient(const File& file, pb::compiler::GeneratorContext* context, std::string* error);

}  // namespace vlk::codegen
