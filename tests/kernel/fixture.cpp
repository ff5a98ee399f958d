#include "tests/kernel/fixture.h"

#include <unistd.h>

#include <string>

#include "tests/support/netns.h"

namespace testsupport {
namespace {

bool entered = false;

// Under ctest a binary runs one case: the check at its end is that case's.
class EnteredCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    if (!entered && tests.test_to_run_count() == 1 && tests.skipped_test_count() == 0) {
      ADD_FAILURE() << "needs neither root nor a network namespace: it belongs in tests/unit";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCheck = ::testing::AddGlobalTestEnvironment(new EnteredCheck);

}  // namespace

void NetnsTest::SetUp() {
  entered = true;
  // A skip would pass for a run without root; this case cannot show anything there.
  ASSERT_EQ(geteuid(), 0U) << "needs root: it makes a network namespace and binds netfilter queues";
  const std::string why = EnterNewNetworkNamespace();
  ASSERT_TRUE(why.empty()) << why;
  SetUpInNamespace();
}

}  // namespace testsupport
