// The devcerts command: makes its folder, writes usable files, keeps the
// private keys to their owner.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sdk/dial.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DevcertsTest, MakesMissingFolderAndKeepsKeysPrivate) {
  TempDir tmp;
  const std::string dir = tmp / "not/there/yet";
  RunResult r = RunProcess({DEVCERTS_BIN, dir}, {}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::pair<const char*, mode_t> files[] = {{"box.crt", 0644}, {"app.crt", 0644},
                                                   {"app.key", 0600}, {"gateway.crt", 0644},
                                                   {"gateway.key", 0600}};
  for (const auto& [name, mode] : files) EXPECT_EQ(Mode(dir + "/" + name), mode) << name;

  // A key left readable by others is tightened when the files are made anew.
  ASSERT_EQ(chmod((dir + "/app.key").c_str(), 0644), 0);
  r = RunProcess({DEVCERTS_BIN, dir}, {}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Mode(dir + "/app.key"), 0600u);

  // What it writes is what the library accepts.
  auto cred = sdk::BuildClientCredOption(dir + "/box.crt", dir + "/app.key", dir + "/app.crt");
  EXPECT_TRUE(cred.has_value()) << cred.error().ToString();
}

TEST(DevcertsTest, UnwritableFolderIsNamed) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  RunResult r = RunProcess({DEVCERTS_BIN, tmp / "file/sub"}, {}, 30s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(tmp / "file/sub"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velkora::testing
