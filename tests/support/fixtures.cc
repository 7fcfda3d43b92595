#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velkora::testing {

// The function-local static is built on the first call and shared from then on, so tests must
// treat the pair of authorities and their certificates as constant.
const Pki& TestPki() {
  static const Pki pki = [] {
    Pki p{devpki::Authority::Create("test CA"), devpki::Authority::Create("unrelated CA"), {}, {}, {}, {}};
    p.gateway = p.ca.Issue({.common_name = "gateway",
                            .dns_names = {"gateway.box.invalid"},
                            .server = true});
    p.gateway_other_ca = p.other_ca.Issue({.common_name = "gateway",
                                           .dns_names = {"localhost"},
                                           .server = true});
    // The validity window ran from 48 to 24 hours ago, so this one is already expired when issued,
    // while its authority is the usual one.
    p.gateway_expired = p.ca.Issue({.common_name = "gateway",
                                    .dns_names = {"localhost"},
                                    .server = true,
                                    .not_before = std::chrono::hours(-48),
                                    .not_after = std::chrono::hours(-24)});
    p.app = p.ca.Issue({.common_name = "test app", .dns_names = {}, .server = false});
    return p;
  }();
  return pki;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string, and path_ is
  // taken from it only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vlktest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

int UnixSocketCount(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // The path is the last column, so the end of the line is compared. A listener with two
    // accepted connections gives 3.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      ++count;
    }
  }
  return count;
}

void GatewayTest::SetUp() {
  saved_[0] = sdk::CAPath;
  saved_[1] = sdk::APPCertPath;
  saved_[2] = sdk::APPKeyPath;
  saved_[3] = sdk::RuntimeSocketPath;
  const Pki& pki = TestPki();
  ca_path_ = dir_ / "certs/box.crt";
  cert_path_ = dir_ / "certs/app.crt";
  key_path_ = dir_ / "certs/app.key";
  WriteFile(ca_path_, pki.ca.cert_pem());
  WriteFile(cert_path_, pki.app.cert_pem);
  WriteFile(key_path_, pki.app.key_pem);
  socket_ = dir_ / "vlk-apis.socket";
  sdk::CAPath = ca_path_;
  sdk::APPCertPath = cert_path_;
  sdk::APPKeyPath = key_path_;
  sdk::RuntimeSocketPath = "unix://" + socket_;
  // Cleared here and in TearDown, so a test sees neither an inherited address nor one set by an
  // earlier test.
  unsetenv(sdk::kGatewayAddressEnv);
}

void GatewayTest::TearDown() {
  // Before anything a derived fixture serves through the stand-in goes.
  gateway_.reset();
  standin_.reset();
  sdk::CAPath = saved_[0];
  sdk::APPCertPath = saved_[1];
  sdk::APPKeyPath = saved_[2];
  sdk::RuntimeSocketPath = saved_[3];
  unsetenv(sdk::kGatewayAddressEnv);
}

standin::Options GatewayTest::TlsOptions(const devpki::KeyPair& server) const {
  standin::Options options;
  options.listen = "unix:" + socket_;
  options.cert_pem = server.cert_pem;
  options.key_pem = server.key_pem;
  options.client_ca_pem = TestPki().ca.cert_pem();
  return options;
}

std::unique_ptr<standin::Gateway> GatewayTest::StartGateway(standin::Answer answer) {
  standin::Options options = TlsOptions(TestPki().gateway);
  options.answer = std::move(answer);
  return StartGateway(std::move(options));
}

// A failed start is recorded as a test failure and gives null, but does not end the test: Connect
// still goes on to OpenRecord.
std::unique_ptr<standin::Gateway> GatewayTest::StartGateway(standin::Options options) {
  auto gateway = standin::Gateway::Start(std::move(options));
  EXPECT_TRUE(gateway.has_value()) << gateway.error().ToString();
  return gateway ? std::move(*gateway) : nullptr;
}

void GatewayTest::Connect(standin::Options options) {
  standin_ = StartGateway(std::move(options));
  OpenRecord();
}

void GatewayTest::OpenRecord() {
  auto gateway = sdk::NewAPIGateway(sdk::Context().WithTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().ToString();
  gateway_.emplace(std::move(*gateway));
}

// The base comes first because TlsOptions needs socket_ and opening the record needs the settings.
void ConnectedTest::SetUp() {
  GatewayTest::SetUp();
  Connect(TlsOptions(TestPki().gateway));
}

RunResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
  TempDir out_dir;
  // Files, unlike pipes, cannot fill up and block the child while the loop below only polls for
  // its exit.
  const std::string out_path = out_dir / "out", err_path = out_dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // Entries apply in order on top of the inherited variables: "A=1" followed by "-A" leaves A
  // unset, the reverse sets it.
  for (const std::string& entry : env) {
    if (entry.starts_with("-")) {
      vars.erase(entry.substr(1));
      continue;
    }
    auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings. Both arrays must end in a null pointer.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  RunResult result;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "spawn failed: " + std::string(strerror(rc));
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Checked before the deadline, so a child that has already exited is not reported as timed
    // out.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie remains.
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal keeps exit_code at -1 too, with timed_out false.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

bool CanUnshareMount() {
  if (geteuid() != 0) return false;
  // Being root may not be enough, for instance in a container, so it is tried for real. A missing
  // unshare command leaves exit_code at -1 and gives false.
  RunResult r = RunProcess({"unshare", "--mount", "true"}, {}, std::chrono::seconds(10));
  return r.exit_code == 0;
}

}  // namespace velkora::testing
