// The library and its commands against a gateway that breaks the protocol: a
// real process (tests/hostile/hostile_gateway.py) speaking HTTP/2 over mutual
// TLS on a Unix socket, one way of breaking it per mode. Whatever it sends, a
// call ends with a clear error (never a crash, a hang or a success), in every
// call kind, and the commands keep their exit codes.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "common/box.pb.h"
#include "sdk/call_options.h"
#include "sdk/generic.h"
#include "sdk/gateway.h"
#include "tests/support/fixtures.h"
#include "tests/support/gateway_process.h"
#include "tests/support/hostile.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::StatusCode;
namespace common = velkora::apis::common;

struct Case {
  std::string mode;
  StatusCode code;
  std::string says;  // a part of the message
  // Whether a server stream fails the same way (a stream may carry several
  // messages; one left open is a stream still running).
  bool stream = true;
};

const Case kCases[] = {
    {"no-status", StatusCode::UNKNOWN, "the gateway's answer carried no grpc-status"},
    {"headers-only", StatusCode::UNKNOWN, "the gateway's answer carried no grpc-status"},
    {"status-192", StatusCode::UNKNOWN, "the gateway sent status code 192, which gRPC does not define: weird"},
    {"status--64", StatusCode::UNKNOWN, "the gateway sent status code -64, which gRPC does not define: weird"},
    {"status-99", StatusCode::UNKNOWN, "the gateway sent status code 99, which gRPC does not define: weird"},
    {"status-garbage", StatusCode::UNKNOWN, "weird"},
    {"two-messages", StatusCode::INTERNAL,
     "the gateway sent more than one message in answer to a unary call", false},
    {"stream-shaped", StatusCode::INTERNAL,
     "the gateway sent more than one message in answer to a unary call", false},
    {"gzip-bomb", StatusCode::UNIMPLEMENTED, "gzip"},
    // The platform's own words first, then what they often mean.
    {"http-400", StatusCode::INTERNAL,
     "Received http2 header with status: 400 (an HTTP 400 from a proxy in front of the gateway "
     "often means it refused the application certificate: check that the certificate APPCertPath "
     "names is signed by a CA the proxy trusts"},
    {"http-403", StatusCode::PERMISSION_DENIED,
     "Received http2 header with status: 403 (an HTTP 403 from a proxy"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.mode; }

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.mode;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void ExpectFails(const sdk::Status& status, const Case& c) {
  EXPECT_EQ(status.code(), c.code) << status.ToString();
  EXPECT_NE(status.message().find(c.says), std::string::npos) << status.ToString();
}

class HostileTest : public HostileGatewayTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ConnectHostile({"--mode", GetParam().mode});
  }

  // The bound only keeps a broken build from hanging the suite: every case
  // ends long before it.
  static sdk::Context Bounded() { return sdk::Context().WithTimeout(60s); }
};

TEST_P(HostileTest, BlockingUnary) {
  auto info = gateway_->Box.QueryInfo(Bounded(), {});
  ASSERT_FALSE(info.has_value());
  ExpectFails(info.error(), GetParam());
  // The connection is still good for the next call.
  auto again = gateway_->Box.QueryInfo(Bounded(), {});
  ASSERT_FALSE(again.has_value());
  ExpectFails(again.error(), GetParam());
}

TEST_P(HostileTest, AsyncUnary) {
  std::promise<sdk::StatusOr<common::BoxInfo>> promise;
  auto future = promise.get_future();
  gateway_->Box.AsyncQueryInfo(Bounded(), {}, [&](sdk::StatusOr<common::BoxInfo> info) {
    promise.set_value(std::move(info));
  });
  ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
  auto info = future.get();
  ASSERT_FALSE(info.has_value());
  ExpectFails(info.error(), GetParam());
}

TEST_P(HostileTest, ServerStream) {
  if (!GetParam().stream) GTEST_SKIP() << "a well-formed answer for a stream";
  auto reader = gateway_->Message.LatestMessage(Bounded(), {});
  sdk::Status end;
  if (!reader) {
    end = reader.error();
  } else {
    for (int i = 0; i < 10 && end.ok(); ++i) {
      auto got = reader->Recv();
      if (!got) end = got.error();
      else ASSERT_TRUE(got->has_value()) << "the stream ended with OK";
    }
  }
  ExpectFails(end, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileTest, ::testing::ValuesIn(kCases), Name);

// A well-formed answer whose status comes a second after its message: a
// unary call looks for a second answer while it waits, and still ends with
// the answer once the status comes, or once, at Close.
class LateStatusTest : public HostileGatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ConnectHostile({"--mode", "late-status"});
  }
};

TEST_F(LateStatusTest, UnaryCallsEndWithTheAnswer) {
  auto info = gateway_->Box.QueryInfo(sdk::Context().WithTimeout(60s), {});
  EXPECT_TRUE(info.has_value()) << info.error().ToString();

  std::promise<sdk::StatusOr<common::BoxInfo>> promise;
  auto future = promise.get_future();
  gateway_->Box.AsyncQueryInfo(sdk::Context().WithTimeout(60s), {},
                               [&](sdk::StatusOr<common::BoxInfo> info) {
                                 promise.set_value(std::move(info));
                               });
  ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
  auto got = future.get();
  EXPECT_TRUE(got.has_value()) << got.error().ToString();
}

TEST_F(LateStatusTest, CloseWhileTheStatusIsAwaitedEndsTheCallOnce) {
  std::atomic<int> outcomes{0};
  std::promise<sdk::StatusOr<common::BoxInfo>> promise;
  auto future = promise.get_future();
  gateway_->Box.AsyncQueryInfo(sdk::Context().WithTimeout(60s), {},
                               [&](sdk::StatusOr<common::BoxInfo> info) {
                                 if (outcomes++ == 0) promise.set_value(std::move(info));
                               });
  std::this_thread::sleep_for(300ms);  // the answer has come, its status not yet
  ASSERT_TRUE(gateway_->Close().ok());
  EXPECT_EQ(outcomes.load(), 1) << "the call completed before Close returned";
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto got = future.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), sdk::Status(StatusCode::UNAVAILABLE, "connection closed"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(outcomes.load(), 1) << "a completion ran twice, or after Close returned";
}

// A gateway that accepts connections and then fails the channel's attempt:
// the error of a wait that runs out names the step that failed, told apart by
// the connection monitor's own TLS handshake and HTTP/2 start.
struct Refusal {
  std::string name;
  std::string hostile_mode;  // a hostile gateway in this mode; the stand-in if empty
  enum Server { kGood, kOtherCa, kExpired } server = kGood;
  bool client_ca_other = false;  // the stand-in trusts only another CA's clients
  // Parts of the message; "{ca}", "{cert}" stand for the files' paths.
  std::vector<std::string> says;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"server_cert_other_ca", "", Refusal::kOtherCa, false,
     {"TLS handshake failed: its certificate does not chain to a certificate of the CA file \"{ca}\"",
      "unable to get local issuer certificate"}},
    {"server_cert_expired", "", Refusal::kExpired, false,
     {"TLS handshake failed: its certificate chains to the CA file \"{ca}\" but has expired",
      "certificate has expired"}},
    // A gRPC server closes without a TLS alert; another one sends one.
    {"client_cert_refused", "", Refusal::kGood, true,
     {"completed TLS, but closed the connection before a word of HTTP/2",
      "refuses the application certificate \"{cert}\"", "signed by a CA the gateway trusts"}},
    {"client_cert_refused_with_alert", "status-99", Refusal::kGood, true,
     {"refused the application certificate \"{cert}\" (its TLS alert: unknown CA)",
      "signed by a CA the gateway trusts"}},
    {"no_alpn", "no-alpn", Refusal::kGood, false,
     {"and speaks TLS, but not HTTP/2: it did not agree to the protocol \"h2\" (it chose none; is it "
      "the gateway?)"}},
    {"garbage_after_tls", "garbage-after-tls", Refusal::kGood, false,
     {"completed TLS, and HTTP/2 was expected, but it answered with something else: \"this is "}},
    {"http1_without_tls", "http1-plain", Refusal::kGood, false,
     {"TLS handshake failed", "it answered with \"HTTP/1.1 400 Bad", "which is not TLS"}},
};

class RefusalTest : public GatewayTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, WaitThatRunsOutSaysWhy) {
  const Refusal& r = GetParam();
  const Pki& pki = TestPki();
  std::optional<GatewayProcess> hostile;
  std::unique_ptr<standin::Gateway> standin;
  if (!r.hostile_mode.empty()) {
    std::vector<std::string> args = {"--mode", r.hostile_mode};
    if (r.client_ca_other) {
      // The last --client-ca given is the one it uses.
      WriteFile(dir_ / "other-ca.crt", pki.other_ca.cert_pem());
      args.insert(args.end(), {"--client-ca", dir_ / "other-ca.crt"});
    }
    hostile.emplace(HOSTILE_GATEWAY, socket_, dir_ / "hostile", args);
    ASSERT_TRUE(hostile->Start()) << "the hostile gateway did not start";
  } else {
    const devpki::KeyPair& server = r.server == Refusal::kOtherCa   ? pki.gateway_other_ca
                                    : r.server == Refusal::kExpired ? pki.gateway_expired
                                                                    : pki.gateway;
    standin::Options options = TlsOptions(server);
    if (r.client_ca_other) options.client_ca_pem = pki.other_ca.cert_pem();
    standin = StartGateway(std::move(options));
    ASSERT_TRUE(standin);
  }
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(1500ms));
  ASSERT_FALSE(gateway.has_value());
  const std::string message = gateway.error().message();
  RecordProperty("message", message);
  EXPECT_EQ(gateway.error().code(), StatusCode::DEADLINE_EXCEEDED) << message;
  EXPECT_NE(message.find("last failure: the gateway at \""), std::string::npos) << message;
  EXPECT_NE(message.find(socket_ + "\" accepts connections"), std::string::npos) << message;
  for (std::string part : r.says) {
    for (auto [name, value] : {std::pair{"{ca}", ca_path_}, {"{cert}", cert_path_}}) {
      if (auto at = part.find(name); at != std::string::npos) part.replace(at, std::string(name).size(), value);
    }
    EXPECT_NE(message.find(part), std::string::npos) << "no " << part << " in " << message;
  }
  // Each reason names only its own cause.
  if (r.name != "server_cert_other_ca" && r.name != "server_cert_expired") {
    EXPECT_EQ(message.find("CA file"), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The connections accept no compressed answer; a request may still be sent
// compressed where the caller asks for it.
class RequestCompressionTest : public GatewayTest {};

TEST_F(RequestCompressionTest, SentCompressedOnlyWhenAsked) {
  GatewayProcess hostile(HOSTILE_GATEWAY, socket_, dir_ / "hostile", {"--mode", "describe-request"});
  ASSERT_TRUE(hostile.Start());
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  google::protobuf::StringValue request;
  request.set_value(std::string(4096, 'a'));
  const struct {
    sdk::CallOptions options;
    std::string says;
  } cases[] = {
      {{}, "grpc-encoding=none compressed=0"},
      {{sdk::WithCompression(GRPC_COMPRESS_GZIP)}, "grpc-encoding=gzip compressed=1"},
  };
  for (const auto& c : cases) {
    auto answer = sdk::CallUnary(gateway->connection(), sdk::Context().WithTimeout(60s),
                                 "/hostile.Any/Method", request, google::protobuf::Empty(),
                                 c.options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), sdk::Status(StatusCode::FAILED_PRECONDITION, c.says));
  }
}

// The commands: boxctl reports the failure with a documented exit code
// (64 + the code); poweroff exits 0 whatever the outcome.
class HostileCommandTest : public GatewayTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostileCommandTest, BoxctlExitsWithTheCode) {
  GatewayProcess hostile(HOSTILE_GATEWAY, socket_, dir_ / "hostile", {"--mode", GetParam().mode});
  ASSERT_TRUE(hostile.Start());
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-v"}}) {
    std::vector<std::string> argv = {BOXCTL_BIN, "call", "Box.QueryInfo", "--certs",
                                     dir_ / "certs", "--socket", "unix://" + socket_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = RunProcess(argv, {"-VLKAPP_API_GATEWAY_ADDRESS"}, 60s);
    SCOPED_TRACE(extra.empty() ? "plain" : "verbose");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 64 + static_cast<int>(GetParam().code)) << r.err;
    EXPECT_EQ(r.out, "") << "nothing is printed of a failed answer";
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  }
}

TEST_P(HostileCommandTest, PoweroffExitsZero) {
  if (!CanUnshareMount()) GTEST_SKIP() << "needs root and unshare --mount";
  mkdir("/vlkapp", 0755);  // the mount point only; nothing is written there
  TempDir root;
  const Pki& pki = TestPki();
  WriteFile(root / "run/certs/box.crt", pki.ca.cert_pem());
  WriteFile(root / "run/certs/app.crt", pki.app.cert_pem);
  WriteFile(root / "run/certs/app.key", pki.app.key_pem);
  std::filesystem::create_directories(root / "run/sys");
  GatewayProcess hostile(HOSTILE_GATEWAY, root / "run/sys/vlk-apis.socket", root / "hostile",
                         {"--mode", GetParam().mode});
  ASSERT_TRUE(hostile.Start());
  RunResult r = RunProcess({"unshare", "--mount", "sh", "-c",
                            "mount --bind \"$0\" /vlkapp && exec \"$@\"", root.path(), POWEROFF_BIN},
                           {"-VLKAPP_API_GATEWAY_ADDRESS"}, 90s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileCommandTest, ::testing::ValuesIn(kCases), Name);

// An answer that declares 400 MiB is refused with the receive limit in the
// error. gRPC 1.51 reads it whole first (bench/README.md, "An oversized
// answer"): one call only, since each takes the 400 MiB.
class OversizedAnswerTest : public GatewayTest {};

TEST_F(OversizedAnswerTest, EndsWithResourceExhausted) {
  GatewayProcess hostile(HOSTILE_GATEWAY, socket_, dir_ / "hostile", {"--mode", "oversized"});
  ASSERT_TRUE(hostile.Start());
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(20s));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  auto info = gateway->Box.QueryInfo(sdk::Context().WithTimeout(60s), {});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), sdk::Status(StatusCode::RESOURCE_EXHAUSTED,
                                      "Received message larger than max (419430400 vs. 4194304)"));
}

}  // namespace
}  // namespace velkora::testing
