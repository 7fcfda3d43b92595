// The generated mocks: every service's mock compiles, is served by a
// FakeGateway, and meets an expectation through a real call over mutual TLS,
// with the typed request and response crossing the wire unchanged.
#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/empty.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mocks/common/box.mock.h"
#include "mocks/common/end_device.mock.h"
#include "mocks/common/filetrans.mock.h"
#include "mocks/common/message.mock.h"
#include "mocks/common/peripheral_device.mock.h"
#include "mocks/common/security_context.mock.h"
#include "mocks/common/users.mock.h"
#include "mocks/sys/btrfs.mock.h"
#include "mocks/sys/dirmon.mock.h"
#include "mocks/sys/ingress.mock.h"
#include "mocks/sys/package_manager.mock.h"
#include "mocks/sys/tvos.mock.h"
#include "mocks/sys/version.mock.h"
#include "sdk/testing/fake_gateway.h"

namespace velkora::testing {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
namespace common = velkora::apis::common;
namespace sys = velkora::apis::sys;
namespace pb = google::protobuf;

// Messages are marked with an unknown field, which any message type carries
// across the wire unchanged: a request or response that arrives with the mark
// is the one that was sent.
constexpr int kMarkField = 4242;
// The two values differ so that a request echoed back cannot pass for the reply: 11 goes out with
// the request and 22 must come back.
constexpr std::uint64_t kRequestMark = 11, kReplyMark = 22;

// Works through reflection, so T needs no field in common with the other messages. The mark is the
// only content: every declared field keeps its default.
template <class T>
T Marked(std::uint64_t mark) {
  T message;
  message.GetReflection()->MutableUnknownFields(&message)->AddVarint(kMarkField, mark);
  return message;
}

// True only when the message holds exactly one unknown field, numbered 4242, with the given value.
// The count is tested first, so field(0) is never read from an empty set, and a second unknown
// field makes the answer false even if the mark is there. Declared fields are not looked at.
bool HasMark(const pb::Message& message, std::uint64_t mark) {
  const pb::UnknownFieldSet& fields = message.GetReflection()->GetUnknownFields(message);
  return fields.field_count() == 1 && fields.field(0).number() == kMarkField &&
         fields.field(0).varint() == mark;
}

// Here arg is the request in its own generated type. It binds to HasMark's pb::Message parameter,
// which lets one matcher serve every mock.
MATCHER(IsMarkedRequest, "") { return HasMark(arg, kRequestMark); }

// The action of an expectation: the marked response of whatever type the
// operation returns.
struct MarkedReply {
  // Return(MarkedReply()) is converted to the return type of the mock method it is attached to,
  // and T is deduced from that. The table below therefore never names a response type.
  template <class T>
  operator sdk::StatusOr<T>() const {
    return Marked<T>(kReplyMark);
  }
};

// Calls op of a client with a marked request; true when the marked response
// came back.
template <class Client, class Resp, class Req>
sdk::StatusOr<bool> CallMarked(const Client& client,
                               sdk::StatusOr<Resp> (Client::*op)(const sdk::Context&, const Req&,
                                                                 const sdk::CallOptions&) const) {
  // Req and Resp are deduced from the member pointer, so a row passes only the client and its
  // method. The ten-second limit turns a call that is never answered into an error instead of a
  // hang.
  auto response = (client.*op)(sdk::Context().WithTimeout(std::chrono::seconds(10)),
                               Marked<Req>(kRequestMark), {});
  // A failed call stays an error, apart from false, which means that an answer arrived without the
  // reply mark.
  if (!response) return response.error();
  return HasMark(*response, kReplyMark);
}

// One strict mock of every service, all served by one fake gateway.
struct Mocks {
  // Strict, so a call that reaches a mock with no expectation fails the test. Each case sets one
  // expectation, so a request routed to another service or method is caught.
  StrictMock<common::MockBoxServiceServer> box;
  StrictMock<common::MockUserManagerServer> users;
  StrictMock<common::MockEndDeviceServiceServer> devices;
  StrictMock<common::MockPermissionManagerServer> permissions;
  StrictMock<common::MockPeripheralDeviceServiceServer> peripheral;
  StrictMock<common::MockFileTransferServiceServer> file_transfer;
  StrictMock<sys::MockPackageManagerServer> packages;
  StrictMock<sys::MockAccessControlerServiceServer> access;
  StrictMock<sys::MockBtrfsUtilServer> btrfs;
  StrictMock<sys::MockDirMonitorServer> dir_monitor;
  StrictMock<common::MockMessageServiceServer> message;
  StrictMock<sys::MockTvOSServer> tvos;
  StrictMock<sys::MockVersionInfoServiceServer> version;
};

// One row of the table. The expectation and the call are separate functions because the first has
// to be in place before the second runs. Both take their target as an argument, since the rows are
// built before any fixture exists.
struct ServiceCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters googletest accepts there.
  std::string name;
  std::string path;
  std::function<void(Mocks&)> expect;
  std::function<sdk::StatusOr<bool>(const sdk::APIGateway&)> call;
};

// googletest finds this by argument-dependent lookup and prints the method path for a failing
// case, rather than the raw bytes of the struct.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.path; }

// A new service needs a member in Mocks, a registration in SetUp and a row here. A row covers one
// unary method of its service.
std::vector<ServiceCase> EveryService() {
  // Joined with the rest of a row these give the full method path, for example
  // "/velkora.apis.common.BoxService/QueryInfo".
  const std::string c = "/velkora.apis.common.", s = "/velkora.apis.sys.";
  return {
      {"Box", c + "BoxService/QueryInfo",
       [](Mocks& m) { EXPECT_CALL(m.box, QueryInfo(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Box, &common::BoxServiceClient::QueryInfo); }},
      {"Users", c + "UserManager/QueryUserInfo",
       [](Mocks& m) { EXPECT_CALL(m.users, QueryUserInfo(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Users, &common::UserManagerClient::QueryUserInfo); }},
      {"Devices", c + "EndDeviceService/ListEndDevices",
       [](Mocks& m) { EXPECT_CALL(m.devices, ListEndDevices(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Devices, &common::EndDeviceServiceClient::ListEndDevices); }},
      {"Permisions", c + "PermissionManager/Request",
       [](Mocks& m) { EXPECT_CALL(m.permissions, Request(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Permisions, &common::PermissionManagerClient::Request); }},
      {"PeripheralDevice", c + "PeripheralDeviceService/ListFilesystems",
       [](Mocks& m) { EXPECT_CALL(m.peripheral, ListFilesystems(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.PeripheralDevice, &common::PeripheralDeviceServiceClient::ListFilesystems); }},
      {"FileTransfer", c + "FileTransferService/CreateQueue",
       [](Mocks& m) { EXPECT_CALL(m.file_transfer, CreateQueue(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.FileTransfer, &common::FileTransferServiceClient::CreateQueue); }},
      {"PkgManager", s + "PackageManager/Pause",
       [](Mocks& m) { EXPECT_CALL(m.packages, Pause(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.PkgManager, &sys::PackageManagerClient::Pause); }},
      {"AccessControler", s + "AccessControlerService/QueryAppAccessPolicy",
       [](Mocks& m) { EXPECT_CALL(m.access, QueryAppAccessPolicy(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.AccessControler, &sys::AccessControlerServiceClient::QueryAppAccessPolicy); }},
      {"Btrfs", s + "BtrfsUtil/SubvolInfo",
       [](Mocks& m) { EXPECT_CALL(m.btrfs, SubvolInfo(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Btrfs, &sys::BtrfsUtilClient::SubvolInfo); }},
      {"DirMonitor", s + "DirMonitor/FindNew",
       [](Mocks& m) { EXPECT_CALL(m.dir_monitor, FindNew(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.DirMonitor, &sys::DirMonitorClient::FindNew); }},
      {"Message", c + "MessageService/QueryMessage",
       [](Mocks& m) { EXPECT_CALL(m.message, QueryMessage(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Message, &common::MessageServiceClient::QueryMessage); }},
      {"TvOS", s + "TvOS/Status",
       [](Mocks& m) { EXPECT_CALL(m.tvos, Status(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.TvOS, &sys::TvOSClient::Status); }},
      {"Version", s + "VersionInfoService/Get",
       [](Mocks& m) { EXPECT_CALL(m.version, Get(_, IsMarkedRequest())).WillOnce(Return(MarkedReply())); },
       [](auto& g) { return CallMarked(g.Version, &sys::VersionInfoServiceClient::Get); }},
  };
}

// A fake gateway serving all thirteen mocks at once, and a record connected
// to it. The mocks outlive both, and are checked when they go.
class MocksTest : public ::testing::TestWithParam<ServiceCase> {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running, so the body dereferences
  // gateway_ without checking it.
  void SetUp() override {
    // Each service is handed the address of its mock, not a copy, so expectations set later on
    // mocks_ apply to the server already running.
    auto fake = sdk::testing::FakeGateway::Start(
        common::NewBoxServiceServerService(&mocks_.box),
        common::NewUserManagerServerService(&mocks_.users),
        common::NewEndDeviceServiceServerService(&mocks_.devices),
        common::NewPermissionManagerServerService(&mocks_.permissions),
        common::NewPeripheralDeviceServiceServerService(&mocks_.peripheral),
        common::NewFileTransferServiceServerService(&mocks_.file_transfer),
        sys::NewPackageManagerServerService(&mocks_.packages),
        sys::NewAccessControlerServiceServerService(&mocks_.access),
        sys::NewBtrfsUtilServerService(&mocks_.btrfs),
        sys::NewDirMonitorServerService(&mocks_.dir_monitor),
        common::NewMessageServiceServerService(&mocks_.message),
        sys::NewTvOSServerService(&mocks_.tvos),
        sys::NewVersionInfoServiceServerService(&mocks_.version));
    ASSERT_TRUE(fake.has_value()) << fake.error().ToString();
    fake_ = std::move(*fake);
    auto gateway = fake_->Connect();
    ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
    gateway_.emplace(std::move(*gateway));
  }

  // Members are destroyed in reverse order: the connection, then the server, then the mocks.
  // Declaring mocks_ below fake_ would leave the server with pointers to destroyed mocks.
  Mocks mocks_;
  std::unique_ptr<sdk::testing::FakeGateway> fake_;
  std::optional<sdk::APIGateway> gateway_;
};

TEST_P(MocksTest, ExpectationIsMetThroughARealCall) {
  const ServiceCase& c = GetParam();
  // gMock wants expectations set before the mock is called, and a strict mock would reject the
  // call without one.
  c.expect(mocks_);
  auto got = c.call(*gateway_);
  ASSERT_TRUE(got.has_value()) << got.error().ToString();
  EXPECT_TRUE(*got) << "the response is not the one the mock returned";
  auto calls = fake_->calls();
  // Fatal on a mismatch, because calls[0] is read next. One call must leave exactly one record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, c.path);
  // The recorded bytes are the marked request, whatever its type.
  pb::Empty recorded;
  // Empty declares no fields, so everything in the request lands in its unknown fields. The mark
  // alone is four bytes, 90 89 02 0b: the tag 4242 * 8 + 0 = 33936 as a varint, then 11. Anything
  // else set in the request would add a field and fail HasMark's count.
  ASSERT_TRUE(recorded.ParseFromString(calls[0].request));
  EXPECT_TRUE(HasMark(recorded, kRequestMark));
}

// The generator names each test after its row instead of its index, as in
// EveryService/MocksTest.ExpectationIsMetThroughARealCall/Box.
INSTANTIATE_TEST_SUITE_P(EveryService, MocksTest, ::testing::ValuesIn(EveryService()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkora::testing
