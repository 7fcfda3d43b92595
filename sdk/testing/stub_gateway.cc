/*
 * Builds an APIGateway record for tests by starting from one with an empty connection and then
 * replacing its clients one by one. NewStubGateway hands the caller's stubs to GatewayAccess,
 * which moves each into a new client of the same name.
 */
#include "sdk/testing/stub_gateway.h"

#include <utility>

namespace velkora::sdk {

namespace internal {

// The record's builder for tests: its constructor is private to the library.
struct GatewayAccess {
  static APIGateway OverStubs(testing::GatewayStubs stubs) {
    APIGateway gateway{Conn{}, DialOption{}};
    // No stub is checked for null: with {.Box = box}, the other twelve clients are built from null
    // pointers. A field added to GatewayStubs needs its own assignment here, or its stub is
    // dropped silently.
    gateway.Box = velkora::apis::common::BoxServiceClient(std::move(stubs.Box));
    gateway.Users = velkora::apis::common::UserManagerClient(std::move(stubs.Users));
    gateway.Devices = velkora::apis::common::EndDeviceServiceClient(std::move(stubs.Devices));
    gateway.Permisions = velkora::apis::common::PermissionManagerClient(std::move(stubs.Permisions));
    gateway.PeripheralDevice = velkora::apis::common::PeripheralDeviceServiceClient(std::move(stubs.PeripheralDevice));
    gateway.FileTransfer = velkora::apis::common::FileTransferServiceClient(std::move(stubs.FileTransfer));
    gateway.PkgManager = velkora::apis::sys::PackageManagerClient(std::move(stubs.PkgManager));
    gateway.AccessControler = velkora::apis::sys::AccessControlerServiceClient(std::move(stubs.AccessControler));
    gateway.Btrfs = velkora::apis::sys::BtrfsUtilClient(std::move(stubs.Btrfs));
    gateway.DirMonitor = velkora::apis::sys::DirMonitorClient(std::move(stubs.DirMonitor));
    gateway.Message = velkora::apis::common::MessageServiceClient(std::move(stubs.Message));
    gateway.TvOS = velkora::apis::sys::TvOSClient(std::move(stubs.TvOS));
    gateway.Version = velkora::apis::sys::VersionInfoServiceClient(std::move(stubs.Version));
    return gateway;
  }
};

}  // namespace internal

namespace testing {

APIGateway NewStubGateway(GatewayStubs stubs) {
  // Moves only this parameter's shared pointers; a test that kept its own copy still shares the
  // mock.
  return internal::GatewayAccess::OverStubs(std::move(stubs));
}

}  // namespace testing
}  // namespace velkora::sdk
