// What the writers print through: one output file of the plugin with its
// Printer, whose failure to write comes back through the plugin's error
// string; and the alias of a method's stream class, which the client and
// server writers both print.
#pragma once

#include <functional>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/io/printer.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Opens name (a path under the output folder) in context and calls write with
// a Printer over it ('$' delimits its variables). False, with *error saying
// which file, where writing it failed.
bool WriteFile(pb::compiler::GeneratorContext* context, const std::string& name,
               const std::function<void(pb::io::Printer&)>& write, std::string* error);

// The alias of one of m's stream classes (name: the variable that names it;
// name_type: what it is), after lead and its comment, which says role.
void PrintAlias(pb::io::Printer& p, const Method& m, const std::string& name,
                const std::string& role, const std::string& lead);

}  // namespace vlk::codegen
