// The credential option: which files are accepted, which are refused and how.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "sdk/gateway.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using devpki::KeyForm;
using sdk::StatusCode;

class CredentialsTest : public GatewayTest {};

struct BadFiles {
  const char* name;
  // Applied to the three files (already holding a good set) before the build.
  std::function<void(CredentialsTest&)> spoil;
  StatusCode code;
  std::vector<std::string> message_has;  // "{cert}", "{key}", "{ca}" stand for the paths
};
void PrintTo(const BadFiles& c, std::ostream* os) { *os << c.name; }

class BadFilesTest : public CredentialsTest, public ::testing::WithParamInterface<BadFiles> {
 public:
  // part with "{cert}", "{key}" and "{ca}" replaced by the paths.
  std::string Path(std::string part) const {
    for (const auto& [token, path] : {std::pair<std::string, const std::string&>{"{cert}", cert_path_},
                                      {"{key}", key_path_},
                                      {"{ca}", ca_path_}}) {
      if (auto at = part.find(token); at != std::string::npos) part.replace(at, token.size(), path);
    }
    return part;
  }
};

TEST_P(BadFilesTest, FailsNamingTheFileAndNeverDials) {
  const BadFiles& c = GetParam();
  c.spoil(*this);
  auto option = sdk::BuildClientCredOption(ca_path_, key_path_, cert_path_);
  ASSERT_FALSE(option.has_value());
  EXPECT_EQ(option.error().code(), c.code) << option.error().ToString();
  for (const std::string& part : c.message_has) {
    EXPECT_NE(option.error().message().find(Path(part)), std::string::npos)
        << option.error().message() << " lacks " << Path(part);
  }
  // The gateway fails the same way, and at once, even with a gateway listening.
  auto standin = StartGateway();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(10)));
  ASSERT_FALSE(gateway.has_value());
  EXPECT_EQ(gateway.error(), option.error());
  EXPECT_TRUE(standin->calls().empty());
  EXPECT_EQ(UnixSocketCount(socket_), 1) << "a connection was opened";
}

const std::string kNotPem = "this is not a certificate\n";

// Puts a Unix socket where path was; the socket file stays after the close.
void PutSocket(const std::string& path) {
  std::remove(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFilesTest,
    ::testing::Values(
        BadFiles{"CertMissing", [](auto& t) { std::remove(t.cert_path_.c_str()); },
                 StatusCode::NOT_FOUND, {"{cert}", "No such file"}},
        BadFiles{"AllMissingNamesCertFirst",
                 [](auto& t) {
                   std::remove(t.cert_path_.c_str());
                   std::remove(t.key_path_.c_str());
                   std::remove(t.ca_path_.c_str());
                 },
                 StatusCode::NOT_FOUND, {"{cert}"}},
        BadFiles{"CertIsText", [](auto& t) { WriteFile(t.cert_path_, kNotPem); },
                 StatusCode::INVALID_ARGUMENT, {"{cert}", "no PEM CERTIFICATE"}},
        BadFiles{"CertBlockNotX509",
                 [](auto& t) {
                   WriteFile(t.cert_path_, "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
                 },
                 StatusCode::INVALID_ARGUMENT, {"{cert}", "not a valid X.509"}},
        BadFiles{"KeyMissing", [](auto& t) { std::remove(t.key_path_.c_str()); },
                 StatusCode::NOT_FOUND, {"{key}"}},
        BadFiles{"KeyIsGarbage",
                 [](auto& t) {
                   WriteFile(t.key_path_, "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n");
                 },
                 StatusCode::INVALID_ARGUMENT, {"{key}", "no usable PEM private key"}},
        BadFiles{"KeyOfAnotherCertificate",
                 [](auto& t) { WriteFile(t.key_path_, TestPki().gateway.key_pem); },
                 StatusCode::INVALID_ARGUMENT, {"{key}", "does not match", "{cert}"}},
        BadFiles{"KeyEncrypted",
                 [](auto& t) {
                   WriteFile(t.key_path_,
                             "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n-----END ENCRYPTED PRIVATE KEY-----\n");
                 },
                 StatusCode::INVALID_ARGUMENT, {"{key}", "encrypted"}},
        BadFiles{"CaMissing", [](auto& t) { std::remove(t.ca_path_.c_str()); },
                 StatusCode::NOT_FOUND, {"{ca}"}},
        BadFiles{"CaHoldsOnlyAKey", [](auto& t) { WriteFile(t.ca_path_, TestPki().app.key_pem); },
                 StatusCode::INVALID_ARGUMENT, {"{ca}", "no valid PEM certificate"}},
        BadFiles{"CaHoldsOnlyText", [](auto& t) { WriteFile(t.ca_path_, kNotPem); },
                 StatusCode::INVALID_ARGUMENT, {"{ca}", "no valid PEM certificate"}},
        BadFiles{"CaBlockWithHeaders",
                 [](auto& t) {
                   std::string pem = TestPki().ca.cert_pem();
                   pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
                   WriteFile(t.ca_path_, pem);
                 },
                 StatusCode::INVALID_ARGUMENT, {"{ca}"}},
        // What only looks like a file is refused at once: a FIFO would hold
        // the open until a writer came, a device would be read without end.
        BadFiles{"CertIsFifo",
                 [](auto& t) {
                   std::remove(t.cert_path_.c_str());
                   ASSERT_EQ(mkfifo(t.cert_path_.c_str(), 0600), 0);
                 },
                 StatusCode::INVALID_ARGUMENT,
                 {"certificate file \"{cert}\" is a FIFO (named pipe), not a regular file"}},
        BadFiles{"CertPathIsDevZero",
                 [](auto& t) { t.cert_path_ = sdk::APPCertPath = "/dev/zero"; },
                 StatusCode::INVALID_ARGUMENT,
                 {"certificate file \"/dev/zero\" is a character device, not a regular file"}},
        BadFiles{"KeyLinksToDevZero",
                 [](auto& t) {
                   std::remove(t.key_path_.c_str());
                   ASSERT_EQ(symlink("/dev/zero", t.key_path_.c_str()), 0);
                 },
                 StatusCode::INVALID_ARGUMENT,
                 {"key file \"{key}\" (a link to \"/dev/zero\") is a character device"}},
        BadFiles{"CaIsDirectory",
                 [](auto& t) {
                   std::remove(t.ca_path_.c_str());
                   ASSERT_EQ(mkdir(t.ca_path_.c_str(), 0700), 0);
                 },
                 StatusCode::INVALID_ARGUMENT, {"CA file \"{ca}\" is a directory"}},
        BadFiles{"CertIsSocket", [](auto& t) { PutSocket(t.cert_path_); },
                 StatusCode::INVALID_ARGUMENT, {"certificate file \"{cert}\" is a socket"}},
        BadFiles{"CaLargerThanTheBound",
                 [](auto& t) { ASSERT_EQ(truncate(t.ca_path_.c_str(), (16 << 20) + 1), 0); },
                 StatusCode::INVALID_ARGUMENT, {"CA file \"{ca}\" is larger than 16 MiB"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files reached through links, and a CA bundle of thousands of certificates
// with the gateway's CA last, are read and used.
TEST_F(CredentialsTest, LinkedFilesAndLargeBundlesAreRead) {
  struct Case {
    const char* name;
    std::function<void(CredentialsTest&)> setup;
  };
  const Case cases[] = {
      {"links to the files, one through another link",
       [](CredentialsTest& t) {
         const std::string real = t.dir_ / "real";
         ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
         for (const std::string* path : {&t.cert_path_, &t.key_path_, &t.ca_path_}) {
           const std::string target = real + path->substr(path->rfind('/'));
           ASSERT_EQ(rename(path->c_str(), target.c_str()), 0);
           ASSERT_EQ(symlink(target.c_str(), path->c_str()), 0);
         }
         const std::string hop = t.dir_ / "hop.crt";
         ASSERT_EQ(rename(t.cert_path_.c_str(), hop.c_str()), 0);
         ASSERT_EQ(symlink(hop.c_str(), t.cert_path_.c_str()), 0);
       }},
      {"5000 certificates",
       [](CredentialsTest& t) {
         std::string bundle;
         for (int i = 0; i < 4999; ++i) bundle += TestPki().other_ca.cert_pem();
         bundle += TestPki().ca.cert_pem();
         ASSERT_GT(bundle.size(), std::size_t{1} << 20);
         WriteFile(t.ca_path_, bundle);
       }},
  };
  auto standin = StartGateway();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
    auto answer = gateway->Box.GetTimeZone(sdk::Context(), {});
    EXPECT_TRUE(answer.has_value()) << answer.error().ToString();
    (void)gateway->Close();
  }
}

// Whether a key is encrypted is read from its PEM block, not from the text
// around it.
TEST_F(CredentialsTest, EncryptionIsJudgedByTheKeyBlock) {
  const std::string key = TestPki().app.key_pem;
  std::string with_header = key;
  with_header.insert(with_header.find('\n') + 1,
                     "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  struct Case {
    const char* name;
    std::string key_file;
    bool encrypted;
  };
  const Case cases[] = {
      {"comment above the block", "# not ENCRYPTED\n" + key, false},
      {"text after the block", key + "ENCRYPTED PRIVATE KEY follows? no.\n", false},
      {"Proc-Type header", with_header, true},
      {"encrypted block first", "-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8=\n"
                                "-----END ENCRYPTED PRIVATE KEY-----\n" + key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(key_path_, c.key_file);
    auto option = sdk::BuildClientCredOption(ca_path_, key_path_, cert_path_);
    if (!c.encrypted) {
      EXPECT_TRUE(option.has_value()) << option.error().ToString();
      continue;
    }
    ASSERT_FALSE(option.has_value());
    EXPECT_EQ(option.error().code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(option.error().message().find(key_path_), std::string::npos) << option.error().message();
    EXPECT_NE(option.error().message().find("holds an encrypted key"), std::string::npos)
        << option.error().message();
  }
}

// Every accepted key form really works in a handshake with the gateway, and
// so does a client chain with an intermediate.
struct GoodPair {
  const char* name;
  KeyForm form;
  bool intermediate;
};
void PrintTo(const GoodPair& c, std::ostream* os) { *os << c.name; }

class GoodPairTest : public CredentialsTest, public ::testing::WithParamInterface<GoodPair> {};

TEST_P(GoodPairTest, HandshakesAndCalls) {
  const GoodPair& c = GetParam();
  devpki::Authority issuer = c.intermediate ? TestPki().ca.Intermediate("apps CA") : TestPki().ca;
  devpki::KeyPair pair =
      issuer.Issue({.common_name = "key form app", .dns_names = {}, .server = false, .key_form = c.form});
  WriteFile(cert_path_, pair.cert_pem);
  WriteFile(key_path_, pair.key_pem);
  auto standin = StartGateway();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  auto info = gateway->Box.QueryInfo(sdk::Context(), {});
  ASSERT_TRUE(info.has_value()) << info.error().ToString();
  auto calls = standin->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].client_cert);
  EXPECT_NE(calls[0].client_subject.find("key form app"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(KeyForms, GoodPairTest,
                         ::testing::Values(GoodPair{"RsaPkcs1", KeyForm::kRsaPkcs1, false},
                                           GoodPair{"RsaPkcs8", KeyForm::kRsaPkcs8, false},
                                           GoodPair{"EcSec1", KeyForm::kEcSec1, false},
                                           GoodPair{"EcPkcs8", KeyForm::kEcPkcs8, false},
                                           GoodPair{"ChainWithIntermediate", KeyForm::kEcPkcs8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad certificate block ahead of the real CA does not hide it, and text or
// keys around the blocks are skipped.
TEST_F(CredentialsTest, CaFileSkipsBadBlocksAndKeepsTheRest) {
  const std::string bad = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  WriteFile(ca_path_, "leading text\n" + TestPki().other_ca.cert_pem() + bad + TestPki().app.key_pem +
                          TestPki().ca.cert_pem() + "trailing text\n");
  auto standin = StartGateway();
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  EXPECT_TRUE(gateway->Box.GetTimeZone(sdk::Context(), {}).has_value());
}

}  // namespace
}  // namespace velkora::testing
