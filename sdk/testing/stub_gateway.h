// A gateway record whose thirteen clients call stubs in place of a gateway,
// for unit tests of code that holds an APIGateway: no server, no socket, no
// certificate. Each stub is a GoogleMock mock (mocks/<schema path>.client_mock.h)
// or a class of the test's own.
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
  std::shared_ptr<velkora::apis::common::BoxServiceStub> Box;
  std::shared_ptr<velkora::apis::common::UserManagerStub> Users;
  std::shared_ptr<velkora::apis::common::EndDeviceServiceStub> Devices;
  std::shared_ptr<velkora::apis::common::PermissionManagerStub> Permisions;
  std::shared_ptr<velkora::apis::common::PeripheralDeviceServiceStub> PeripheralDevice;
  std::shared_ptr<velkora::apis::common::FileTransferServiceStub> FileTransfer;
  std::shared_ptr<velkora::apis::sys::PackageManagerStub> PkgManager;
  std::shared_ptr<velkora::apis::sys::AccessControlerServiceStub> AccessControler;
  std::shared_ptr<velkora::apis::sys::BtrfsUtilStub> Btrfs;
  std::shared_ptr<velkora::apis::sys::DirMonitorStub> DirMonitor;
  std::shared_ptr<velkora::apis::common::MessageServiceStub> Message;
  std::shared_ptr<velkora::apis::sys::TvOSStub> TvOS;
  std::shared_ptr<velkora::apis::sys::VersionInfoServiceStub> Version;
};

/// A record whose clients call stubs: their unary calls and server-stream
/// openings go to their stub. The record has no connection: a client without
/// a stub, the operations outside the stubs (client and bidirectional
/// streams, asynchronous stream openings) and calls by path fail at once with
/// FailedPrecondition ("client has no connection"), a follower ends with
/// Unavailable ("connection closed"), and Close answers FailedPrecondition
/// ("no connection to close"). Does no I/O and cannot fail.
APIGateway NewStubGateway(GatewayStubs stubs);

}  // namespace velkora::sdk::testing
