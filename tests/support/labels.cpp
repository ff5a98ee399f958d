#include "tests/support/labels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace testsupport {
namespace {

bool needed_kernel = false;

/// The labels ctest gave the running case, "" when it runs outside ctest.
std::string Labels() {
  const char* labels = std::getenv("NFQUEUE_TEST_LABELS");
  return labels == nullptr ? "" : labels;
}

bool Has(const std::string& labels, const std::string& label) {
  std::istringstream words(labels);
  for (std::string word; std::getline(words, word, ',');) {
    if (word == label) {
      return true;
    }
  }
  return false;
}

// Under ctest a binary runs one case: the check at its end is that case's.
class KernelLabelCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string labels = Labels();
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    if (Has(labels, "kernel") && !needed_kernel && tests.test_to_run_count() == 1 && tests.skipped_test_count() == 0) {
      ADD_FAILURE() << "labelled " << labels << " but needs neither root nor a network namespace: label it unit";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCheck = ::testing::AddGlobalTestEnvironment(new KernelLabelCheck);

}  // namespace

bool NeedsKernel() {
  needed_kernel = true;
  const std::string labels = Labels();
  if (!labels.empty() && !Has(labels, "kernel")) {
    ADD_FAILURE() << "needs root and a network namespace but is labelled " << labels << ": label it kernel";
    return false;
  }
  return true;
}

}  // namespace testsupport
