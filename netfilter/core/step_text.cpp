/*
 * Builds the text that names a set-up step by filling in a pattern picked by the step's numeric
 * value.
 */
#include "netfilter/core/step_text.h"

#include <array>
#include <cstddef>

namespace netfilter::detail {
namespace {

// Holds only while kReceiveBuffer is the last Step; a step added without its pattern would leave
// an empty one.
constexpr std::size_t kSteps = static_cast<std::size_t>(Step::kReceiveBuffer) + 1;

// In Step's order: "%q" stands for "queue N", "%v" for the value the step set.
constexpr std::array<std::string_view, kSteps> kPatterns{{
    "open %q",
    "bind %q (AF_INET)",
    "bind %q (AF_INET6)",
    "bind %q (AF_INET)",
    "bind %q (AF_INET6)",
    "bind %q",
    "set %q length to %v",
    "set %q copy mode %v",
    "get %q descriptor",
    "set %q flag %v",
    "set %q receive buffer to %v bytes",
}};

}  // namespace

std::string LibraryStep(Step step, std::uint16_t number, std::string_view value) {
  const std::string_view pattern = kPatterns.at(static_cast<std::size_t>(step));
  std::string text;
  // Inserted text is not scanned again, so a '%' in `value` stays as it is. With number 3 and
  // value "4096", the last pattern gives "set queue 3 receive buffer to 4096 bytes".
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '%' && at + 1 < pattern.size()) {
      const char what = pattern[++at];
      if (what == 'q') {
        text.append("queue ").append(std::to_string(number));
      } else {
        text.append(value);
      }
    } else {
      text.push_back(pattern[at]);
    }
  }
  return text;
}

}  // namespace netfilter::detail
