/*
 * Opens a connection to the gateway and wraps it, with the credentials it was dialled with, in one
 * object that holds the service clients. The factory overloads come down to two: one uses the
 * preset certificate paths, the other an endpoint's own target and paths. Credentials are built
 * first, then the connection is dialled, and the first error goes back to the caller. The clients
 * share that one connection, so closing it ends them together.
 */
#include "sdk/gateway.h"

#include <utility>

#include "sdk/transport/dial.h"

namespace velkora::sdk {

namespace common = velkora::apis::common;
namespace sys = velkora::apis::sys;

StatusOr<APIGateway> NewAPIGateway(const Context& ctx) {
  return NewAPIGateway(ctx, GatewayOptions{});
}

StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options) {
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred) return cred.error();
  // The file list has the certificate before the key, while BuildClientCredOption takes the key
  // first: keep both orders as they are.
  auto conn = internal::dialConn(
      ctx, *cred, {options.watch_socket, {CAPath, APPCertPath, APPKeyPath}});
  if (!conn) return conn.error();
  return APIGateway(std::move(*conn), std::move(*cred));
}

StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint) {
  return NewAPIGateway(ctx, endpoint, GatewayOptions{});
}

StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint,
                                   const GatewayOptions& options) {
  auto cred = BuildClientCredOption(endpoint.CAPath, endpoint.APPKeyPath, endpoint.APPCertPath);
  if (!cred) return cred.error();
  auto conn = internal::dialTarget(
      ctx, endpoint.Target, *cred,
      {options.watch_socket, {endpoint.CAPath, endpoint.APPCertPath, endpoint.APPKeyPath}});
  if (!conn) return conn.error();
  return APIGateway(std::move(*conn), std::move(*cred));
}

// Building a client only wraps the connection, so the members are simply made
// in the record's order.
APIGateway::APIGateway(Conn c, DialOption option)
    : conn(c),
      cred(std::move(option)),
      Box(common::NewBoxServiceClient(c)),
      Users(common::NewUserManagerClient(c)),
      Devices(common::NewEndDeviceServiceClient(c)),
      Permisions(common::NewPermissionManagerClient(c)),
      PeripheralDevice(common::NewPeripheralDeviceServiceClient(c)),
      FileTransfer(common::NewFileTransferServiceClient(c)),
      PkgManager(sys::NewPackageManagerClient(c)),
      AccessControler(sys::NewAccessControlerServiceClient(c)),
      Btrfs(sys::NewBtrfsUtilClient(c)),
      DirMonitor(sys::NewDirMonitorClient(c)),
      Message(common::NewMessageServiceClient(c)),
      TvOS(sys::NewTvOSClient(c)),
      Version(sys::NewVersionInfoServiceClient(c)) {}

// A second call returns FailedPrecondition, as Conn::Close does.
Status APIGateway::Close() { return conn.get().Close(); }

void APIGateway::OwnedConn::CloseIfOpen() {
  // Conn::Close refuses an empty or already closed connection, so this asks first; a moved-from
  // holder is empty and closes nothing.
  if (conn_.valid() && !conn_.closed()) conn_.Close();
}

APIGateway::OwnedConn& APIGateway::OwnedConn::operator=(OwnedConn&& other) noexcept {
  // Without this test, assigning an object to itself would close the connection it goes on
  // holding.
  if (this != &other) {
    CloseIfOpen();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

APIGateway::OwnedConn::~OwnedConn() { CloseIfOpen(); }

}  // namespace velkora::sdk
