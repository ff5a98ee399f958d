/*
 * Copies a program into a fresh temporary directory, opens both to other users, and removes the
 * directory on destruction.
 */
#include "tests/support/reachable_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp is POSIX, not in <cstdlib>

#include <system_error>

namespace testsupport {

ReachableCopy::ReachableCopy(const std::string& executable) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "nfqueue-reachable.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  // Set before the copy is tried, so the destructor also clears up after a failed one.
  dir_ = pattern;
  const fs::path copy = dir_ / fs::path(executable).filename();
  std::error_code error;
  fs::copy_file(executable, copy, error);
  // mkdtemp makes the directory 0700: open it, and the copy, to all.
  const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  // Each step runs only if the ones before it succeeded, which keeps the first error for the
  // report.
  if (!error) {
    fs::permissions(dir_, everyone, error);
  }
  if (!error) {
    fs::permissions(copy, everyone, error);
  }
  if (error) {
    ADD_FAILURE() << "copying " << executable << " to " << copy << ": " << error.message();
    return;
  }
  // Set last: an empty path() means that the copy failed.
  path_ = copy.string();
}

ReachableCopy::~ReachableCopy() {
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::error_code ignored;
  if (!dir_.empty()) {
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace testsupport
