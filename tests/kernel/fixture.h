#pragma once

#include <gtest/gtest.h>

namespace testsupport {

/// The fixture of every case in tests/kernel: a network namespace of its
/// own, so that its queues, rules and traffic meet nothing else. Fails unless
/// run as root. What a case sets up in its namespace goes in
/// SetUpInNamespace, which runs only once the namespace is entered.
///
/// Only the binaries of tests/kernel link it, and in them a case that never
/// comes here fails when it ends: it needs no privilege and belongs in
/// tests/unit, where it runs as nobody too.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() final;
  virtual void SetUpInNamespace() {}
};

}  // namespace testsupport
