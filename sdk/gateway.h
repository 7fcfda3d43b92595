// The gateway record: one channel to the box's API gateway and a typed client
// for each of its thirteen services, all sharing that channel and its one
// connection.
#pragma once

#include "sdk/config.h"

#include <string>

#include "common/box.client.h"
#include "common/end_device.client.h"
#include "common/filetrans.client.h"
#include "common/message.client.h"
#include "common/peripheral_device.client.h"
#include "common/security_context.client.h"
#include "common/users.client.h"
#include "sys/btrfs.client.h"
#include "sys/dirmon.client.h"
#include "sys/ingress.client.h"
#include "sys/package_manager.client.h"
#include "sys/tvos.client.h"
#include "sys/version.client.h"
#include "sdk/call_options.h"
#include "sdk/conn.h"
#include "sdk/context.h"
#include "sdk/dial.h"
#include "sdk/status.h"

namespace velkora::sdk {

class APIGateway;

namespace internal {
struct GatewayAccess;
}  // namespace internal

/// Builds the credential option from CAPath, APPKeyPath and APPCertPath (always,
/// also when the environment names a plaintext target), opens the channel and
/// waits until it is ready. ctx governs only that wait: without a deadline it
/// waits as long as the gateway cannot be reached.
StatusOr<APIGateway> NewAPIGateway(const Context& ctx);

/// A gateway's files and target given explicitly, in place of the settings
/// (CAPath, APPKeyPath, APPCertPath, RuntimeSocketPath) and the environment.
struct GatewayEndpoint {
  std::string CAPath;       ///< the CA certificate(s) the gateway's chain must reach
  std::string APPKeyPath;   ///< the application's private key
  std::string APPCertPath;  ///< the application's certificate, leaf first
  std::string Target;       ///< for example "unix:///run/vlk-apis.socket"
};

/// Like NewAPIGateway(ctx), from endpoint alone: always mutual TLS, and neither
/// the settings nor VLKAPP_API_GATEWAY_ADDRESS are read.
StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint);

/// Choices beyond the defaults of NewAPIGateway(ctx). New members keep a
/// default that leaves the behaviour as it was.
struct GatewayOptions {
  /// Reconnect as soon as the gateway's Unix socket file is created or
  /// replaced (a restarted gateway), instead of waiting out gRPC's connection
  /// backoff, which grows to 120 s during a long outage. Takes effect for
  /// "unix:" targets, also while NewAPIGateway waits; the backoff still governs
  /// while nothing changes on the socket's path. Costs one thread per process
  /// (inotify), shared by every record that asks for it, ending with the last.
  bool watch_socket = false;
};

/// Like NewAPIGateway(ctx), with the choices of options.
StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);
/// Like NewAPIGateway(ctx, endpoint), with the choices of options.
StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint,
                                   const GatewayOptions& options);

/// The gateway record: one channel to the box's API gateway and a typed client
/// for each of its thirteen services over it. Move-only; destroying (or
/// assigning over) a record closes its channel if Close was not called.
class APIGateway {
 public:
  /// Closes the channel: calls in flight end with Unavailable, later calls fail
  /// at once. A second Close returns FailedPrecondition ("connection is closing").
  Status Close();

  /// The connection the thirteen clients share, for calls by method path
  /// (sdk/generic.h) and its state (sdk/connectivity.h). It stays the
  /// record's: Close still closes it.
  const Conn& connection() const { return conn.get(); }

 private:
  friend StatusOr<APIGateway> NewAPIGateway(const Context& ctx);
  friend StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint);
  friend StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);
  friend StatusOr<APIGateway> NewAPIGateway(const Context& ctx, const GatewayEndpoint& endpoint,
                                            const GatewayOptions& options);
  // sdk::testing::NewStubGateway builds one over stubs (sdk/testing/stub_gateway.h).
  friend struct internal::GatewayAccess;
  APIGateway(Conn conn, DialOption cred);

  // The record's own hold on the connection: it closes the connection when it
  // goes, unless Close already did. The clients' copies of the Conn never do.
  class OwnedConn {
   public:
    explicit OwnedConn(Conn conn) : conn_(std::move(conn)) {}
    OwnedConn(OwnedConn&&) noexcept = default;
    OwnedConn& operator=(OwnedConn&& other) noexcept;
    ~OwnedConn();
    const Conn& get() const { return conn_; }

   private:
    void CloseIfOpen();
    Conn conn_;
  };

  OwnedConn conn;
  DialOption cred;

 public:
  /// \name The thirteen service clients, each over connection()
  ///@{
  velkora::apis::common::BoxServiceClient Box;  ///< The box itself: identity, power, time zone, disks (common/box.proto).
  velkora::apis::common::UserManagerClient Users;  ///< User accounts (common/users.proto).
  velkora::apis::common::EndDeviceServiceClient Devices;  ///< End devices bound to users (common/end_device.proto).
  velkora::apis::common::PermissionManagerClient Permisions;  ///< Applications' permissions (common/security_context.proto).
  velkora::apis::common::PeripheralDeviceServiceClient PeripheralDevice;  ///< File systems that can be attached (common/peripheral_device.proto).
  velkora::apis::common::FileTransferServiceClient FileTransfer;  ///< File transfers, in queues (common/filetrans.proto).
  velkora::apis::sys::PackageManagerClient PkgManager;  ///< Applications: install, state, configuration (sys/package_manager.proto).
  velkora::apis::sys::AccessControlerServiceClient AccessControler;  ///< Users' access policies over applications (sys/ingress.proto).
  velkora::apis::sys::BtrfsUtilClient Btrfs;  ///< Btrfs subvolumes (sys/btrfs.proto).
  velkora::apis::sys::DirMonitorClient DirMonitor;  ///< New files in a directory since an earlier look (sys/dirmon.proto).
  velkora::apis::common::MessageServiceClient Message;  ///< Messages the box addresses to its users (common/message.proto).
  velkora::apis::sys::TvOSClient TvOS;  ///< The TV OS (sys/tvos.proto).
  velkora::apis::sys::VersionInfoServiceClient Version;  ///< The box's software version (sys/version.proto).
  ///@}
};

}  // namespace velkora::sdk
