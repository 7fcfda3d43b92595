// A gateway record whose thirteen clients call stubs in place of a gateway,
// for unit tests of code that holds an APIGateway: no server, no socket, no
// certificate. Each stub is a GoogleMock mock (mocks/<schema path>.client_mock.h)
// or a class of the test's own; sdk/testing/streams.h makes the stream handles
// a stub answers with.
//
//   auto box = std::make_shared<NiceMock<MockBoxServiceStub>>();
//   EXPECT_CALL(*box, QueryInfo).WillOnce(Return(info));
//   APIGateway gateway = NewStubGateway({.Box = box});
//   ReadBoxReport(gateway, 10);  // the application's code
#pragma once

#include "sdk/config.h"

#include <memory>

#include "sdk/gateway.h"

namespace velkora::sdk::testing {

/// The stubs of a record made by NewStubGateway, named as the record's
/// clients and in their order; each may be null.
struct GatewayStubs {
  std::shared_ptr<velkora::apis::common::BoxServiceStub> Box;  ///< The stub of the record's Box client.
  std::shared_ptr<velkora::apis::common::UserManagerStub> Users;  ///< The stub of the record's Users client.
  std::shared_ptr<velkora::apis::common::EndDeviceServiceStub> Devices;  ///< The stub of the record's Devices client.
  std::shared_ptr<velkora::apis::common::PermissionManagerStub> Permisions;  ///< The stub of the record's Permisions client.
  std::shared_ptr<velkora::apis::common::PeripheralDeviceServiceStub> PeripheralDevice;  ///< The stub of the record's PeripheralDevice client.
  std::shared_ptr<velkora::apis::common::FileTransferServiceStub> FileTransfer;  ///< The stub of the record's FileTransfer client.
  std::shared_ptr<velkora::apis::sys::PackageManagerStub> PkgManager;  ///< The stub of the record's PkgManager client.
  std::shared_ptr<velkora::apis::sys::AccessControlerServiceStub> AccessControler;  ///< The stub of the record's AccessControler client.
  std::shared_ptr<velkora::apis::sys::BtrfsUtilStub> Btrfs;  ///< The stub of the record's Btrfs client.
  std::shared_ptr<velkora::apis::sys::DirMonitorStub> DirMonitor;  ///< The stub of the record's DirMonitor client.
  std::shared_ptr<velkora::apis::common::MessageServiceStub> Message;  ///< The stub of the record's Message client.
  std::shared_ptr<velkora::apis::sys::TvOSStub> TvOS;  ///< The stub of the record's TvOS client.
  std::shared_ptr<velkora::apis::sys::VersionInfoServiceStub> Version;  ///< The stub of the record's Version client.
};

/// A record whose clients call stubs: every operation of a client given one
/// goes to it. The record has no connection: a client without a stub and the
/// calls by path fail at once with FailedPrecondition ("client has no
/// connection"), such a client's follower ends with Unavailable ("connection
/// closed"), and Close answers FailedPrecondition ("no connection to close").
/// Does no I/O and cannot fail.
APIGateway NewStubGateway(GatewayStubs stubs);

}  // namespace velkora::sdk::testing
