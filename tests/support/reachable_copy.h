#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

/// A copy of an executable, readable and runnable by every user, in a fresh
/// directory of its own under the temporary directory. A test that runs a
/// program as another user needs this: the build tree may lie where others
/// cannot enter (a clone under /root, or in a mktemp -d folder). The
/// directory is removed with the copy.
class ReachableCopy {
 public:
  /// Copies `executable`; fails the current test when it cannot.
  explicit ReachableCopy(const std::string& executable);
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  ReachableCopy(ReachableCopy&&) = delete;
  ReachableCopy& operator=(ReachableCopy&&) = delete;
  ~ReachableCopy();

  /// Where the copy is.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace testsupport
