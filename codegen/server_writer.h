// The server writer: for a schema file x.proto, x.server.h and x.server.cc,
// which only the testing library compiles. For each service: its server
// interface (a virtual operation per method, each answering Unimplemented
// until overridden, with the server side of its streams), its descriptor
// table and the adapter that serves it (New<Service>ServerService).
//
// The services whose streams all come from the server still carry theirs in
// x.client.h and x.client.cc, written through the two Print functions below;
// x.server.h includes x.client.h, so it reaches every interface.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/io/printer.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Writes x.server.h and x.server.cc; false, with *error set, where writing
// failed.
bool WriteServer(const File& file, pb::compiler::GeneratorContext* context, std::string* error);

// A service's server interface, the stream classes of its server side, its
// table's declaration where public, and its adapter's declaration.
void PrintServerDeclarations(pb::io::Printer& p, const Service& service);

// The server interface's default operations, the table's handlers, the
// table and the adapter over it.
void PrintServerDefinitions(pb::io::Printer& p, const Service& service);

}  // namespace vlk::codegen
