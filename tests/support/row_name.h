#pragma once

// The name of each case of a table of cases: its row's `name`.

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

/// Names a parameterised case by its row's `name` (a std::string or a C
/// string): INSTANTIATE_TEST_SUITE_P(Prefix, Test, rows, testsupport::RowName()).
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace testsupport
