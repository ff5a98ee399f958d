// contrib/nfqueue.service, as systemd reads it: the daemon runs unprivileged
// but for CAP_NET_ADMIN, its input is the socket unit's, its documentation is
// nfqueue(8), and the unit passes systemd-analyze verify, alone and with the
// drop-in that turns the report's kernel columns on. That the daemon works
// so, and stays within what the unit allows, is tests/kernel/privilege_test.cpp's.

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
const std::string kDropIn = std::string(NFQUEUE_SOURCE_DIR) + "/contrib/nfqueue.service.d/kernel-counters.conf";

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
  EXPECT_TRUE(Only(UnitSection(kUnit, "Unit"), "Documentation").starts_with("man:nfqueue(8)"));
}

/// The unit and its socket copied to a directory of their own with ExecStart
/// naming the built daemon, which systemd-analyze wants to find; the drop-in
/// in its .d folder beside them when `drop_in`; and nfqueue(8) in man8/, for
/// the check of the unit's Documentation=.
std::filesystem::path UnitsForBuiltDaemon(bool drop_in) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nfqueue-unit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "man8");
  std::ifstream in(kUnit);
  std::ofstream out(dir / "nfqueue.service");
  std::string line;
  while (std::getline(in, line)) {
    out << (line.rfind("ExecStart=", 0) == 0 ? std::string("ExecStart=") + NFQUEUE_BINARY : line) << "\n";
  }
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(kSocketUnit, dir / "nfqueue.socket", overwrite);
  std::filesystem::copy_file(std::string(NFQUEUE_SOURCE_DIR) + "/man/nfqueue.8", dir / "man8" / "nfqueue.8", overwrite);
  if (drop_in) {
    std::filesystem::create_directories(dir / "nfqueue.service.d");
    std::filesystem::copy_file(kDropIn, dir / "nfqueue.service.d" / "kernel-counters.conf", overwrite);
  }
  return dir;
}

TEST(ServiceUnitTest, PassesSystemdAnalyzeVerify) {
  if (!HaveSystemdAnalyze()) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  for (const bool drop_in : {false, true}) {
    SCOPED_TRACE(drop_in ? "with the kernel counters' drop-in" : "alone");
    const std::filesystem::path dir = UnitsForBuiltDaemon(drop_in);
    // Its own nfqueue(8) first, then the system's pages (the trailing colon).
    const testsupport::Outcome verified =
        testsupport::Run({"systemd-analyze", "verify", dir / "nfqueue.service"}, "", {"MANPATH=" + dir.string() + ":"});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
  }
}

}  // namespace
