#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/core/binding.h"

namespace netfilter::detail {

/// The library's name for set-up `step` on queue `number`, with `value`,
/// what the step set, where it names one: "set queue 3 length to 50".
std::string LibraryStep(Step step, std::uint16_t number, std::string_view value = {});

}  // namespace netfilter::detail
