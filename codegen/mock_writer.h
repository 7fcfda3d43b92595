// The mock writer: for a schema file x.proto, mocks/x.mock.h, a GoogleMock
// mock of each service's server interface, one MOCK_METHOD per operation with
// the server operation's signature and its method's Doxygen comment (it
// includes x.server.h, which reaches every server interface of the file); and
// mocks/x.client_mock.h, a GoogleMock mock of each client's stub (it includes
// only x.client.h). An operation of either that nobody set up answers
// Unimplemented, naming its method.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>

#include "codegen/names.h"

namespace vlk::codegen {

// Writes mocks/x.mock.h and mocks/x.client_mock.h; false, with *error set, where writing failed.
bool WriteMock(const File& file, pb::compiler::GeneratorContext* context, std::string* error);

}  // namespace vlk::codegen
