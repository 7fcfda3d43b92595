// The real poweroff binary, run in a private mount namespace with a temporary
// directory bind-mounted over /vlkapp, against the stand-in gateway.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

// Runs the poweroff program as a child process and judges it by exit status, output and the calls
// a scripted gateway received. SetUp fills a temporary directory with certificates, StartGateway
// listens on a socket inside it, and Poweroff mounts that directory over /vlkapp for the child
// only, so both sides meet at the same socket under two paths. A test can therefore change or
// remove the files between runs. Without the right to make a mount namespace, every test here is
// skipped.
class PoweroffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUnshareMount()) GTEST_SKIP() << "needs root and unshare --mount";
    // The mount point only; nothing is written under the real /vlkapp.
    mkdir("/vlkapp", 0755);
    const Pki& pki = TestPki();
    WriteFile(dir_ / "run/certs/box.crt", pki.ca.cert_pem());
    WriteFile(dir_ / "run/certs/app.crt", pki.app.cert_pem);
    WriteFile(dir_ / "run/certs/app.key", pki.app.key_pem);
    // mkdir makes only the last directory of a path, so this has to follow the certificate files,
    // whose writing already needs run to exist.
    mkdir((dir_ / "run/sys").c_str(), 0755);
  }

  // The path as the test sees it. The program finds the same socket at
  // /vlkapp/run/sys/vlk-apis.socket.
  std::string Socket() const { return dir_ / "run/sys/vlk-apis.socket"; }

  std::unique_ptr<standin::Gateway> StartGateway(standin::Answer answer = {},
                                                 const devpki::KeyPair* server = nullptr) {
    standin::Options options;
    options.listen = "unix:" + Socket();
    // Without a server pair of its own, a test gets the one that matches the CA written to
    // box.crt.
    options.cert_pem = (server ? *server : TestPki().gateway).cert_pem;
    options.key_pem = (server ? *server : TestPki().gateway).key_pem;
    options.client_ca_pem = TestPki().ca.cert_pem();
    options.answer = std::move(answer);
    auto gateway = standin::Gateway::Start(std::move(options));
    EXPECT_TRUE(gateway.has_value());
    return gateway ? std::move(*gateway) : nullptr;
  }

  // Runs poweroff with args (by default two it must ignore).
  RunResult Poweroff(std::chrono::milliseconds timeout, std::vector<std::string> env = {},
                     const std::vector<std::string>& args = {"ignored", "args"}) {
    // The entry with the leading '-' takes the variable out of the child's environment, so a value
    // set where the tests run has no effect. The rotation moves it from last to first: {"A=1",
    // "-V"} becomes {"-V", "A=1"}.
    env.push_back("-VLKAPP_API_GATEWAY_ADDRESS");
    std::rotate(env.rbegin(), env.rbegin() + 1, env.rend());  // explicit settings win
    // sh takes the word after the script as $0, here the directory, and the rest as "$@", the
    // program and its arguments. The && keeps the program from running on the real /vlkapp if the
    // mount fails, and exec puts it in the shell's place so that its own exit status is returned.
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c",
                                     "mount --bind \"$0\" /vlkapp && exec \"$@\"", dir_.path(),
                                     POWEROFF_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, timeout);
  }

  TempDir dir_;
};

TEST_F(PoweroffTest, PowersOffSilently) {
  auto gateway = StartGateway();
  RunResult r = Poweroff(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/velkora.apis.common.BoxService/Shutdown");
  ASSERT_EQ(calls[0].requests.size(), 1u);
  EXPECT_EQ(calls[0].requests[0], "") << "Poweroff encodes to zero bytes";
  EXPECT_EQ(calls[0].authority, "localhost");
  EXPECT_TRUE(calls[0].client_cert);
  // The one socket left is the gateway's own listener, so a higher count would be a connection
  // that the program did not close.
  EXPECT_EQ(UnixSocketCount(Socket()), 1) << "connection left open";
}

// A user asking what the command is must not take the box down; a UPS
// monitor's own arguments (apcupsd's apccontrol passes "-h now") are ignored
// as any other.
TEST_F(PoweroffTest, HelpAndVersionSendNothingOtherArgumentsPowerOff) {
  auto gateway = StartGateway();
  struct Case {
    std::vector<std::string> args;
    std::string out_has;
  };
  // The second case shows that --help counts wherever it stands, even after arguments that would
  // otherwise power the box off.
  for (const Case& c : {Case{{"--help"}, "Called with no\nargument, it powers the box off."},
                        Case{{"-h", "now", "--help"}, "Usage: /usr/bin/poweroff\n"},
                        Case{{"--version"}, "poweroff (velkora-box-client) "}}) {
    RunResult r = Poweroff(30s, {}, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  RunResult help = Poweroff(30s, {}, {"--help"});
  for (const char* named : {"/vlkapp/run/certs/app.crt", "/vlkapp/run/certs/app.key",
                            "/vlkapp/run/certs/box.crt", "unix:///vlkapp/run/sys/vlk-apis.socket",
                            "VLKAPP_API_GATEWAY_ADDRESS"}) {
    EXPECT_NE(help.out.find(named), std::string::npos) << named << " not in\n" << help.out;
  }
  // Has to be checked before the runs below, which do send calls to this same gateway.
  EXPECT_TRUE(gateway->calls().empty()) << "--help or --version sent a call";

  // Also with the certificates gone: the answer needs nothing of the setup.
  std::remove((dir_ / "run/certs/app.key").c_str());
  RunResult version = Poweroff(30s, {}, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  WriteFile(dir_ / "run/certs/app.key", TestPki().app.key_pem);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h", "now"}, std::vector<std::string>{"-h"}}) {
    RunResult r = Poweroff(30s, {}, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  auto calls = gateway->calls();
  ASSERT_EQ(calls.size(), 2u) << "-h now and -h must each power the box off";
  EXPECT_EQ(calls[0].method, "/velkora.apis.common.BoxService/Shutdown");
  EXPECT_EQ(calls[1].method, "/velkora.apis.common.BoxService/Shutdown");
}

TEST_F(PoweroffTest, ErrorAnswersAreDropped) {
  for (auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::INTERNAL,
                    grpc::StatusCode::PERMISSION_DENIED}) {
    // The gateway of each round is destroyed at the end of that round, before the next one listens
    // on the same socket path.
    auto gateway = StartGateway({.code = code, .message = "refused", .replies = {}});
    RunResult r = Poweroff(30s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // Exactly one call, so an error answer is not retried, not even UNAVAILABLE.
    EXPECT_EQ(gateway->calls().size(), 1u);
  }
}

TEST_F(PoweroffTest, MissingCertificatePanicsWithStatusTwoAndNeverConnects) {
  auto gateway = StartGateway();
  std::remove((dir_ / "run/certs/app.crt").c_str());
  RunResult r = Poweroff(30s);
  // A setup that cannot be loaded ends with status 2, while an error answer from the gateway still
  // ends with 0.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("panic: ")) << r.err;
  const std::string first_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_NE(first_line.find("/vlkapp/run/certs/app.crt"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("No such file or directory"), std::string::npos) << first_line;
  // A call-stack trace follows, its frames named from the binary's symbols.
  EXPECT_NE(r.err.find("poweroff("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(main)"), std::string::npos) << r.err;
  EXPECT_TRUE(gateway->calls().empty());
  EXPECT_EQ(UnixSocketCount(Socket()), 1);
}

// A certificate file that only looks like one is a failed build at once: a
// FIFO is not waited on, a device is not read without end.
TEST_F(PoweroffTest, NonFileInPlaceOfACertificatePanicsAtOnce) {
  auto gateway = StartGateway();
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> put;
    std::string says;
  };
  const Case cases[] = {
      {"FIFO", "run/certs/app.crt",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO (named pipe), not a regular file"},
      {"link to /dev/zero", "run/certs/app.key",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "(a link to \"/dev/zero\") is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = ReadFile(dir_ / c.path);
    // mkfifo and symlink both fail if the name already exists, so the good file has to go first.
    std::remove((dir_ / c.path).c_str());
    c.put(dir_ / c.path);
    RunResult r = Poweroff(30s);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    ASSERT_TRUE(r.err.starts_with("panic: ")) << r.err;
    const std::string first_line = r.err.substr(0, r.err.find('\n'));
    // The message must give the path as the program knows it, under /vlkapp, and not the temporary
    // directory behind it.
    EXPECT_NE(first_line.find("\"/vlkapp/" + c.path + "\""), std::string::npos) << first_line;
    EXPECT_NE(first_line.find(c.says), std::string::npos) << first_line;
    // Removed before the good file is written back: writing through the link would go to
    // /dev/zero, and opening a FIFO for writing waits for a reader.
    std::remove((dir_ / c.path).c_str());
    WriteFile(dir_ / c.path, saved);
  }
  EXPECT_TRUE(gateway->calls().empty());
}

TEST_F(PoweroffTest, AddressVariableTakesPlaintextButTheFilesAreStillRead) {
  standin::Options options;
  // Port 0 lets the system choose a free port, which port() then reports. No certificate is set in
  // the options, so this gateway speaks plaintext.
  options.listen = "127.0.0.1:0";
  auto gateway = standin::Gateway::Start(std::move(options));
  ASSERT_TRUE(gateway.has_value());
  const std::string address = "VLKAPP_API_GATEWAY_ADDRESS=127.0.0.1:" + std::to_string((*gateway)->port());

  RunResult ok = Poweroff(30s, {address});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");
  ASSERT_EQ((*gateway)->calls().size(), 1u);
  EXPECT_FALSE((*gateway)->calls()[0].client_cert);

  std::remove((dir_ / "run/certs/box.crt").c_str());
  RunResult missing = Poweroff(30s, {address});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("panic: "), std::string::npos);
  EXPECT_NE(missing.err.find("/vlkapp/run/certs/box.crt"), std::string::npos) << missing.err;
  // Still the one call of the first run, so the second run stopped at the missing file before it
  // sent anything.
  EXPECT_EQ((*gateway)->calls().size(), 1u);
}

TEST_F(PoweroffTest, WaitsForTheGatewayToAppear) {
  auto run = std::async(std::launch::async, [&] { return Poweroff(30s); });
  // Gives the program time to start and find no socket, so that success below comes from waiting
  // and not from a gateway that was there first.
  std::this_thread::sleep_for(1500ms);
  auto gateway = StartGateway();
  RunResult r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(gateway->calls().size(), 1u);
}

// Whoever runs the command applies a limit; it has none of its own.
TEST_F(PoweroffTest, KeepsWaitingWhileTheGatewayCannotBeReachedOrDoesNotAnswer) {
  {
    // This server's certificate comes from a CA that box.crt does not hold, so the program must
    // not send its call. The inner block ends this gateway before the next one takes the same
    // socket path.
    auto untrusted = StartGateway({}, &TestPki().gateway_other_ca);
    RunResult r = Poweroff(2500ms);
    // Being stopped by the test's own limit is the expected result here: the program neither gave
    // up nor printed anything.
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(untrusted->calls().empty());
  }
  // Long enough for a sanitized build on a loaded machine to get its call in.
  auto silent = StartGateway({.never = true});
  RunResult r = Poweroff(10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out + r.err, "");
  // Unlike the first case, the call did arrive. The program is waiting for the answer and has not
  // sent the call again.
  EXPECT_EQ(silent->calls().size(), 1u);
}

}  // namespace
}  // namespace velkora::testing
