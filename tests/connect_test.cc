// Endpoint choice, the TLS rules of the handshake, and the blocking open.
#include <netdb.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/gateway.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;

class ConnectTest : public GatewayTest {};

// Why "localhost" does not resolve here, or nothing when it does.
std::string LocalhostUnresolved() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo("localhost", nullptr, &hints, &found); rc != 0) return gai_strerror(rc);
  freeaddrinfo(found);
  return "";
}

TEST_F(ConnectTest, DefaultPathIsMutualTlsOnTheSocketWithLocalhostAsAuthority) {
  // The gateway's certificate names only gateway.box.invalid: no name is compared.
  auto standin = StartGateway();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  ASSERT_TRUE(gateway->Box.QueryInfo(sdk::Context(), {}).has_value());
  auto calls = standin->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/velkora.apis.common.BoxService/QueryInfo");
  EXPECT_EQ(calls[0].authority, "localhost");
  EXPECT_TRUE(calls[0].client_cert);
  EXPECT_NE(calls[0].client_subject.find("CN=test app"), std::string::npos);
}

TEST_F(ConnectTest, EmptyAddressVariableMeansTheDefaultTlsPath) {
  setenv(sdk::kGatewayAddressEnv, "", 1);
  auto standin = StartGateway();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  ASSERT_TRUE(gateway->Box.QueryInfo(sdk::Context(), {}).has_value());
  EXPECT_TRUE(standin->calls().at(0).client_cert);
}

// A server certificate that does not chain to the CA file is never accepted:
// the open keeps retrying until the context ends.
TEST_F(ConnectTest, UntrustedGatewayIsNeverAccepted) {
  for (const devpki::KeyPair* server : {&TestPki().gateway_other_ca, &TestPki().gateway_expired}) {
    auto standin = StartGateway(TlsOptions(*server));
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(1500ms));
    ASSERT_FALSE(gateway.has_value());
    EXPECT_EQ(gateway.error().code(), StatusCode::DEADLINE_EXCEEDED) << gateway.error().ToString();
    // The error says why the wait was in vain, and which CA file to check.
    EXPECT_NE(gateway.error().message().find("TLS handshake failed"), std::string::npos)
        << gateway.error().message();
    EXPECT_NE(gateway.error().message().find(ca_path_), std::string::npos) << gateway.error().message();
    EXPECT_TRUE(standin->calls().empty());
  }
}

TEST_F(ConnectTest, PlaintextAddressFromTheEnvironment) {
  standin::Options options;
  options.listen = "127.0.0.1:0";
  auto standin = StartGateway(std::move(options));
  const std::string port = std::to_string(standin->port());
  struct Case {
    std::string address, authority;
    bool names_localhost;
  };
  for (const Case& c : {Case{"127.0.0.1:" + port, "127.0.0.1:" + port, false},
                        Case{":" + port, "localhost:" + port, true},
                        Case{"dns:///localhost:" + port, "localhost:" + port, true}}) {
    SCOPED_TRACE(c.address);
    // Without the name, the wait below would only end at its deadline.
    if (const std::string why = LocalhostUnresolved(); c.names_localhost && !why.empty()) {
      GTEST_SKIP() << "\"localhost\" does not resolve on this machine (" << why
                   << "; /etc/hosts names it on most systems), so the addresses that name it cannot be tried";
    }
    setenv(sdk::kGatewayAddressEnv, c.address.c_str(), 1);
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
    ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
    ASSERT_TRUE(gateway->Box.GetTimeZone(sdk::Context(), {}).has_value());
    auto calls = standin->calls();
    EXPECT_EQ(calls.back().authority, c.authority);
    EXPECT_FALSE(calls.back().client_cert);
  }
}

TEST_F(ConnectTest, PlaintextAddressStillNeedsTheCertificateFiles) {
  standin::Options options;
  options.listen = "127.0.0.1:0";
  auto standin = StartGateway(std::move(options));
  setenv(sdk::kGatewayAddressEnv, ("127.0.0.1:" + std::to_string(standin->port())).c_str(), 1);
  std::remove(key_path_.c_str());
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error().code(), StatusCode::NOT_FOUND);
  EXPECT_NE(gateway.error().message().find(key_path_), std::string::npos);
  EXPECT_TRUE(standin->calls().empty());
}

TEST_F(ConnectTest, DeadlineEndsTheWaitForAnAbsentSocket) {
  const auto start = std::chrono::steady_clock::now();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(1s));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error().code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_NE(gateway.error().message().find(socket_), std::string::npos) << gateway.error().message();
  EXPECT_NE(gateway.error().message().find("does not exist"), std::string::npos) << gateway.error().message();
  EXPECT_GE(waited, 950ms);
}

TEST_F(ConnectTest, CancellationEndsTheWait) {
  sdk::Context ctx;
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto gateway = sdk::NewAPIGateway(ctx);
  canceller.join();
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error().code(), StatusCode::CANCELLED);
}

TEST_F(ConnectTest, WaitsForAGatewayThatAppearsLater) {
  auto pending = std::async(std::launch::async, [] { return sdk::NewAPIGateway(sdk::Context()); });
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout) << "returned without a gateway";
  auto standin = StartGateway();
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  auto gateway = pending.get();
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  EXPECT_TRUE(gateway->Box.QueryInfo(sdk::Context(), {}).has_value());
}

struct BadTarget {
  const char* name;
  const char* target;
  bool plaintext;
  const char* why;
};
void PrintTo(const BadTarget& c, std::ostream* os) { *os << c.name; }

class BadTargetTest : public ConnectTest, public ::testing::WithParamInterface<BadTarget> {};

TEST_P(BadTargetTest, FailsAtOnceSayingWhy) {
  const BadTarget& c = GetParam();
  if (c.plaintext) {
    setenv(sdk::kGatewayAddressEnv, c.target, 1);
  } else {
    sdk::RuntimeSocketPath = c.target;
  }
  const auto start = std::chrono::steady_clock::now();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(5s));
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error().code(), StatusCode::INVALID_ARGUMENT) << gateway.error().ToString();
  EXPECT_NE(gateway.error().message().find(c.target), std::string::npos);
  EXPECT_NE(gateway.error().message().find(c.why), std::string::npos) << gateway.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// One byte over what an abstract socket address holds.
const std::string kLongAbstractTarget = "unix-abstract:" + std::string(108, 'a');

INSTANTIATE_TEST_SUITE_P(
    Targets, BadTargetTest,
    ::testing::Values(BadTarget{"UnixWithHost", "unix://host/p", false, "names the host \"host\""},
                      BadTarget{"UnixWithLocalhost", "unix://localhost/p", true, "names the host"},
                      BadTarget{"UnixWithoutPath", "unix:", false, "no socket path"},
                      BadTarget{"DnsWithoutHost", "dns:///", true, "no host"},
                      BadTarget{"UnknownScheme", "bogus:///x", true, "scheme \"bogus\""},
                      BadTarget{"PortNotANumber", "localhost:http", true, "is not a number"},
                      BadTarget{"PortTooLarge", "127.0.0.1:70000", true, "is not a number"},
                      BadTarget{"UnbracketedIpv6", "::1:9000", true, "brackets"},
                      BadTarget{"AbstractNameTooLong", kLongAbstractTarget.c_str(), true,
                                "longer than 107 bytes"},
                      BadTarget{"AbstractNameWithHostPart", "unix-abstract://x", false,
                                "begins with \"//\""},
                      BadTarget{"QueryMarkInHost", "localhost?x:9000", true, "URI query"},
                      BadTarget{"FragmentMarkInPath", "unix:/tmp/gw#1.sock", false, "URI query or fragment"},
                      BadTarget{"DnsOneSlashWithoutHost", "dns:/", true, "no host"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkora::testing
