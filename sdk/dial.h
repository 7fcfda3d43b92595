// Gateway settings, the mutual-TLS credential option, and endpoint choice.
#pragma once

#include "sdk/config.h"

#include <memory>
#include <string>
#include <string_view>

#include "sdk/status.h"

namespace grpc {
class ChannelCredentials;
}

namespace velkora::sdk {

// The settings: read each time a gateway is built; a program may change them
// before it calls NewAPIGateway.
/// The CA certificate(s) the gateway's certificate chain must reach.
inline std::string CAPath = "/vlkapp/run/certs/box.crt";
/// The application's certificate, leaf first, with its intermediates.
inline std::string APPCertPath = "/vlkapp/run/certs/app.crt";
/// The application's private key, which must match the leaf of APPCertPath.
inline std::string APPKeyPath = "/vlkapp/run/certs/app.key";
/// The gateway's target, reached with mutual TLS.
inline std::string RuntimeSocketPath = "unix:///vlkapp/run/sys/vlk-apis.socket";

/// When set and not empty, the gateway target, reached in plaintext.
inline constexpr const char* kGatewayAddressEnv = "VLKAPP_API_GATEWAY_ADDRESS";

/// The transport security a channel is dialled with: mutual TLS from the
/// application's certificate files.
class DialOption {
 public:
  DialOption() = default;  ///< No credentials.
  /// The option of credentials built elsewhere.
  explicit DialOption(std::shared_ptr<grpc::ChannelCredentials> creds)
      : creds_(std::move(creds)) {}
  /// The platform's credentials, for a channel of one's own.
  const std::shared_ptr<grpc::ChannelCredentials>& credentials() const {
    return creds_;
  }

 private:
  std::shared_ptr<grpc::ChannelCredentials> creds_;
};

/// Loads and checks the three files and builds the mutual-TLS option: the
/// certificate chain of appCrt (leaf first) with its key appKey (PKCS #1,
/// PKCS #8 or SEC 1, which must match the leaf), and every valid certificate
/// of caCrt as a trust anchor. The server's chain is verified; its name is not
/// compared. Each file must be a regular file (symbolic links are followed)
/// of at most 16 MiB; it is opened without blocking, so a FIFO, a device, a
/// directory or a socket in its place is an error at once, not a wait.
/// Every fault is an error naming the file and the problem.
StatusOr<DialOption> BuildClientCredOption(std::string_view caCrt,
                                           std::string_view appKey,
                                           std::string_view appCrt);

}  // namespace velkora::sdk
