/*
 * Builds the gateway record: one connection, the credential it was dialled with, and the service
 * clients that share that connection. NewAPIGateway loads the credential, dials, creates the
 * clients and moves all of it into the private constructor, and a failure in either of the first
 * two steps comes back as the error. The record owns the connection, so destroying it or assigning
 * over it closes a connection that is still open.
 */
#include "sdk/gateway.h"

#include <utility>

#include "sdk/internal/dial.h"

namespace velkora::sdk {

namespace common = velkora::apis::common;
namespace sys = velkora::apis::sys;

// The clients in the order they are created; the record keeps its own order.
struct APIGateway::Clients {
  sys::PackageManagerClient PkgManager;
  sys::AccessControlerServiceClient AccessControler;
  sys::BtrfsUtilClient Btrfs;
  sys::DirMonitorClient DirMonitor;
  sys::TvOSClient TvOS;
  common::BoxServiceClient Box;
  common::UserManagerClient Users;
  common::EndDeviceServiceClient Devices;
  common::PermissionManagerClient Permisions;
  common::PeripheralDeviceServiceClient PeripheralDevice;
  common::FileTransferServiceClient FileTransfer;
  common::MessageServiceClient Message;
  sys::VersionInfoServiceClient Version;
};

StatusOr<APIGateway> NewAPIGateway(const Context& ctx) {
  // The key goes before the certificate; all three arguments are strings, so a swapped pair would
  // still compile.
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred) return std::unexpected(cred.error());
  auto conn = internal::dialConn(ctx, *cred);
  if (!conn) return std::unexpected(conn.error());
  const Conn& c = *conn;
  // Designated initializers must follow the declaration order of Clients. The clients are made
  // while c still refers to the connection inside conn, before the return moves it out.
  APIGateway::Clients clients{
      .PkgManager = sys::NewPackageManagerClient(c),
      .AccessControler = sys::NewAccessControlerServiceClient(c),
      .Btrfs = sys::NewBtrfsUtilClient(c),
      .DirMonitor = sys::NewDirMonitorClient(c),
      .TvOS = sys::NewTvOSClient(c),
      .Box = common::NewBoxServiceClient(c),
      .Users = common::NewUserManagerClient(c),
      .Devices = common::NewEndDeviceServiceClient(c),
      .Permisions = common::NewPermissionManagerClient(c),
      .PeripheralDevice = common::NewPeripheralDeviceServiceClient(c),
      .FileTransfer = common::NewFileTransferServiceClient(c),
      .Message = common::NewMessageServiceClient(c),
      .Version = sys::NewVersionInfoServiceClient(c),
  };
  return APIGateway(std::move(*conn), std::move(*cred), std::move(clients));
}


// A new client needs a line here, in Clients, in NewAPIGateway and in the move assignment.
APIGateway::APIGateway(Conn c, DialOption option, Clients&& clients)
    : conn(std::move(c)),
      cred(std::move(option)),
      Box(std::move(clients.Box)),
      Users(std::move(clients.Users)),
      Devices(std::move(clients.Devices)),
      Permisions(std::move(clients.Permisions)),
      PeripheralDevice(std::move(clients.PeripheralDevice)),
      FileTransfer(std::move(clients.FileTransfer)),
      PkgManager(std::move(clients.PkgManager)),
      AccessControler(std::move(clients.AccessControler)),
      Btrfs(std::move(clients.Btrfs)),
      DirMonitor(std::move(clients.DirMonitor)),
      Message(std::move(clients.Message)),
      TvOS(std::move(clients.TvOS)),
      Version(std::move(clients.Version)) {}

APIGateway& APIGateway::operator=(APIGateway&& other) noexcept {
  // Without this test, self-assignment would close the record's own connection.
  if (this != &other) {
    // The old connection is closed before it is replaced, and the status of that close is dropped.
    if (conn.valid() && !conn.closed()) conn.Close();
    conn = std::move(other.conn);
    cred = std::move(other.cred);
    Box = std::move(other.Box);
    Users = std::move(other.Users);
    Devices = std::move(other.Devices);
    Permisions = std::move(other.Permisions);
    PeripheralDevice = std::move(other.PeripheralDevice);
    FileTransfer = std::move(other.FileTransfer);
    PkgManager = std::move(other.PkgManager);
    AccessControler = std::move(other.AccessControler);
    Btrfs = std::move(other.Btrfs);
    DirMonitor = std::move(other.DirMonitor);
    Message = std::move(other.Message);
    TvOS = std::move(other.TvOS);
    Version = std::move(other.Version);
  }
  return *this;
}

APIGateway::~APIGateway() {
  // A destructor cannot return the status; call Close first to see it.
  if (conn.valid() && !conn.closed()) conn.Close();
}

Status APIGateway::Close() { return conn.Close(); }

}  // namespace velkora::sdk
