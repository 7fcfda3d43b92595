// The complete gateway record: thirteen clients over one channel, the unary
// call shapes they share, requests that carry no security metadata, and
// closing; plus calls from many threads at once.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/gateway.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;
namespace sys = velkora::apis::sys;

class ServicesTest : public ConnectedTest {
 protected:
  struct MemberCall {
    const char* member;
    std::string path;
    // Makes the call; true when it returned a response.
    std::function<bool(sdk::APIGateway&, const sdk::Context&)> call;
  };

  // One unary call through every member of the record.
  static std::vector<MemberCall> EveryMember() {
    const std::string c = "/velkora.apis.common.", s = "/velkora.apis.sys.";
    return {
        {"Box", c + "BoxService/QueryInfo", [](auto& g, auto& x) { return g.Box.QueryInfo(x, {}).has_value(); }},
        {"Users", c + "UserManager/ListUIDs", [](auto& g, auto& x) { return g.Users.ListUIDs(x, {}).has_value(); }},
        {"Devices", c + "EndDeviceService/ListEndDevices",
         [](auto& g, auto& x) { return g.Devices.ListEndDevices(x, {}).has_value(); }},
        {"Permisions", c + "PermissionManager/Has", [](auto& g, auto& x) { return g.Permisions.Has(x, {}).has_value(); }},
        {"PeripheralDevice", c + "PeripheralDeviceService/ListFilesystems",
         [](auto& g, auto& x) { return g.PeripheralDevice.ListFilesystems(x, {}).has_value(); }},
        {"FileTransfer", c + "FileTransferService/ListQueue",
         [](auto& g, auto& x) { return g.FileTransfer.ListQueue(x, {}).has_value(); }},
        {"PkgManager", s + "PackageManager/QueryApplication",
         [](auto& g, auto& x) { return g.PkgManager.QueryApplication(x, {}).has_value(); }},
        {"AccessControler", s + "AccessControlerService/QueryAppAccessPolicy",
         [](auto& g, auto& x) { return g.AccessControler.QueryAppAccessPolicy(x, {}).has_value(); }},
        {"Btrfs", s + "BtrfsUtil/SubvolInfo", [](auto& g, auto& x) { return g.Btrfs.SubvolInfo(x, {}).has_value(); }},
        {"DirMonitor", s + "DirMonitor/FindNew", [](auto& g, auto& x) { return g.DirMonitor.FindNew(x, {}).has_value(); }},
        {"Message", c + "MessageService/ListMessages",
         [](auto& g, auto& x) { return g.Message.ListMessages(x, {}).has_value(); }},
        {"TvOS", s + "TvOS/Status", [](auto& g, auto& x) { return g.TvOS.Status(x, {}).has_value(); }},
        {"Version", s + "VersionInfoService/Get", [](auto& g, auto& x) { return g.Version.Get(x, {}).has_value(); }},
    };
  }
};

TEST_F(ServicesTest, EveryMemberCallsItsServiceOverTheOneConnection) {
  for (const MemberCall& m : EveryMember()) {
    SCOPED_TRACE(m.member);
    EXPECT_TRUE(m.call(*gateway_, sdk::Context()));
    auto calls = standin_->calls();
    EXPECT_EQ(calls.back().method, m.path);
    // The library states requirements and never sends them: no metadata of
    // its own travels with a call.
    for (const auto& [key, value] : calls.back().metadata) {
      EXPECT_TRUE(key.starts_with("grpc-") || key == "user-agent" || key == "te" || key == "content-type")
          << key;
    }
  }
  EXPECT_EQ(UnixSocketCount(socket_), 2) << "listener and exactly one connection";
}

TEST_F(ServicesTest, AfterCloseEveryMemberFailsWithoutAResponse) {
  ASSERT_TRUE(gateway_->Close().ok());
  for (const MemberCall& m : EveryMember()) {
    SCOPED_TRACE(m.member);
    EXPECT_FALSE(m.call(*gateway_, sdk::Context()));
  }
  EXPECT_TRUE(standin_->calls().empty());
}

// Unary shapes: responses with presence, oneof and repeated fields decode
// as sent; requests with them are sent as built.
TEST_F(ServicesTest, PresenceAndOneofTravelBothWays) {
  common::ListFilesystemsReply reply;
  auto* fs = reply.add_mounted();
  fs->set_source("/dev/sdb1");
  fs->set_uuid("");  // present though empty
  reply.add_umounted()->set_name("backup");
  standin_->SetAnswer("/velkora.apis.common.PeripheralDeviceService/ListFilesystems",
                      {.replies = {reply.SerializeAsString()}});
  auto got = gateway_->PeripheralDevice.ListFilesystems(sdk::Context(), {});
  ASSERT_TRUE(got.has_value()) << got.error().ToString();
  ASSERT_EQ(got->mounted_size(), 1);
  EXPECT_TRUE(got->mounted(0).has_uuid());
  EXPECT_FALSE(got->mounted(0).has_mountpoint());
  EXPECT_EQ(got->umounted(0).name(), "backup");

  common::UmountFilesystemRequest umount;
  umount.set_uuid("1234");
  umount.set_mountpoint("/mnt/x");  // the oneof keeps the last one set
  ASSERT_TRUE(gateway_->PeripheralDevice.UmountFilesystem(sdk::Context(), umount).has_value());
  common::UmountFilesystemRequest sent;
  ASSERT_TRUE(sent.ParseFromString(standin_->calls().back().requests.at(0)));
  EXPECT_EQ(sent.target_case(), common::UmountFilesystemRequest::kMountpoint);
  EXPECT_EQ(sent.mountpoint(), "/mnt/x");
}

// Many threads share the record; each call gets its own answer, and a Close
// in the middle ends every call with an error and never a response.
TEST_F(ServicesTest, ConcurrentCallsAndCloseFromManyThreads) {
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> ok{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto members = EveryMember();
        for (int i = 0; i < kCalls; ++i) {
          if (members[(t + i) % members.size()].call(*gateway_, sdk::Context())) ++ok;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);

  standin_->SetDefaultAnswer({.never = true});
  sdk::Context shared;
  std::vector<std::future<bool>> pending;
  for (int t = 0; t < kThreads; ++t) {
    pending.push_back(std::async(std::launch::async, [&, t] {
      return EveryMember()[t].call(*gateway_, shared);
    }));
  }
  ASSERT_TRUE(standin_->WaitForCalls(kThreads * kCalls + kThreads, 10s));
  std::thread closer([&] { EXPECT_TRUE(gateway_->Close().ok()); });
  std::thread canceller([&] { shared.Cancel(); });
  closer.join();
  canceller.join();
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(p.get());
  }
}

}  // namespace
}  // namespace velkora::testing
