#pragma once

#include <string>
#include <string_view>

#include "netfilter/result.h"

namespace netfilter::detail {

/// The library's own form of a failure: "<step>: <errno text>", and
/// " (<hint>)" when the cause and what to do about it are known.
Error Failure(std::string step, int code, std::string_view hint = {});

}  // namespace netfilter::detail
