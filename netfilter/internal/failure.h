#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/result.h"

namespace netfilter::detail {

/// The library's own form of a failure: "<step>: <errno text>", and
/// " (<hint>)" when the cause and what to do about it are known.
Error Failure(std::string step, int code, std::string_view hint = {});

/// "verdict for packet <id> of queue <queue>": the step a verdict's error names.
std::string VerdictStep(std::uint32_t id, std::uint16_t queue);

}  // namespace netfilter::detail
