// The reference-page writer: for a schema file x.proto, x.dox, the page of
// the API reference (Doxygen) that describes it: its services with their
// methods, and every message and enum with the schema's comments, fields and
// values. The comments of the generated declarations link to its sections
// (TypeRef, Label); protobuf's own generated headers carry no comments of the
// schema.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Writes x.dox; false, with *error set, where writing failed.
bool WriteReferencePage(const File& file, pb::compiler::GeneratorContext* context,
                        std::string* error);

}  // namespace vlk::codegen
