// contrib/nfqueue.service, as systemd reads it: the daemon runs unprivileged
// but for CAP_NET_ADMIN, its input is the socket unit's, and the unit passes
// systemd-analyze verify. That the daemon works so, and stays within what the
// unit allows, is tests/kernel/privilege_test.cpp's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/systemd_unit.h"

namespace {

using testsupport::HaveSystemdAnalyze;
using testsupport::Only;
using testsupport::UnitSection;

const std::string kUnit = std::string(NFQUEUE_SOURCE_DIR) + "/contrib/nfqueue.service";
const std::string kSocketUnit = std::string(NFQUEUE_SOURCE_DIR) + "/contrib/nfqueue.socket";

// The unit grants what NetnsTest.DaemonWorksWithNetAdminAlone
// (tests/kernel/privilege_test.cpp) runs with, and no more: not root,
// CAP_NET_ADMIN as the one capability, no way to gain others. Its input is
// the socket unit's FIFO, which systemd holds open: the daemon ends when its
// input ends.
TEST(ServiceUnitTest, RunsTheDaemonAsAnUnprivilegedUserWithNetAdminAlone) {
  const auto service = UnitSection(kUnit, "Service");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DynamicUser", "yes"},
      {"AmbientCapabilities", "CAP_NET_ADMIN"},
      {"CapabilityBoundingSet", "CAP_NET_ADMIN"},
      {"NoNewPrivileges", "yes"},
      {"StandardInput", "fd:stdin"},
  };
  for (const auto& [key, value] : want) {
    EXPECT_EQ(Only(service, key), value) << key;
  }
  EXPECT_EQ(service.count("User"), 0U) << "a fixed user instead of the dynamic one";
  // The daemon reads no command line.
  const std::string exec = Only(service, "ExecStart");
  EXPECT_EQ(exec.find(' '), std::string::npos) << exec;
  EXPECT_EQ(Only(UnitSection(kSocketUnit, "Socket"), "FileDescriptorName"), "stdin");
}

/// `unit` and its socket copied to a directory of their own with ExecStart
/// naming the built daemon, which systemd-analyze wants to find.
std::filesystem::path UnitsForBuiltDaemon() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nfqueue-unit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ifstream in(kUnit);
  std::ofstream out(dir / "nfqueue.service");
  std::string line;
  while (std::getline(in, line)) {
    out << (line.rfind("ExecStart=", 0) == 0 ? std::string("ExecStart=") + NFQUEUE_BINARY : line) << "\n";
  }
  std::filesystem::copy_file(kSocketUnit, dir / "nfqueue.socket", std::filesystem::copy_options::overwrite_existing);
  return dir;
}

TEST(ServiceUnitTest, PassesSystemdAnalyzeVerify) {
  if (!HaveSystemdAnalyze()) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  const std::filesystem::path dir = UnitsForBuiltDaemon();
  const testsupport::Outcome verified = testsupport::Run({"systemd-analyze", "verify", dir / "nfqueue.service"});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

}  // namespace
