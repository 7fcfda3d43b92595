#include "sdk/gateway.h"

#include <utility>

#include "sdk/internal/dial.h"

namespace velkora::sdk {

StatusOr<APIGateway> NewAPIGateway(const Context& ctx) {
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred) return std::unexpected(cred.error());
  auto conn = internal::dialConn(ctx, *cred);
  if (!conn) return std::unexpected(conn.error());
  return APIGateway(std::move(*conn), std::move(*cred));
}

APIGateway::APIGateway(Conn c, DialOption option)
    : conn(std::move(c)),
      cred(std::move(option)),
      Box(velkora::apis::common::NewBoxServiceClient(conn)) {}

APIGateway& APIGateway::operator=(APIGateway&& other) noexcept {
  if (this != &other) {
    if (conn.valid() && !conn.closed()) conn.Close();
    conn = std::move(other.conn);
    cred = std::move(other.cred);
    Box = std::move(other.Box);
  }
  return *this;
}

APIGateway::~APIGateway() {
  if (conn.valid() && !conn.closed()) conn.Close();
}

Status APIGateway::Close() { return conn.Close(); }

}  // namespace velkora::sdk
