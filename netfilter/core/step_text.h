#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/core/binding.h"

namespace netfilter::detail {

/// How a failed set-up step is told, one column per style of message.
struct StepText {
  /// The daemon's fixed prefix: its message is this, the errno text and a newline.
  std::string_view daemon;
  /// The library's name for the step: "%q" stands for "queue N", "%v" for
  /// the value the step set.
  std::string_view library;
};

/// The texts of `step`.
const StepText& TextOf(Step step);

/// The library's name for `step` on queue `number`, with `value` for "%v".
std::string LibraryStep(Step step, std::uint16_t number, std::string_view value = {});

}  // namespace netfilter::detail
