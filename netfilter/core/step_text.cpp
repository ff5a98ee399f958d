/*
 * Turns a set-up step into the words of its failure message. A table indexed by the step's numeric
 * value holds both styles of text, and LibraryStep expands the placeholders of the library's style
 * for one queue.
 */
#include "netfilter/core/step_text.h"

#include <array>
#include <cstddef>

namespace netfilter::detail {
namespace {

// kReceiveBuffer has to stay the last Step, because the table's size comes from it.
constexpr std::size_t kSteps = static_cast<std::size_t>(Step::kReceiveBuffer) + 1;

// In Step's order. The daemon's texts are part of its fixed output: byte for byte.
constexpr std::array<StepText, kSteps> kTexts{{
    {"Error opening NFQueue handle: ", "open %q"},
    {"Error unbinding existing NFQ handler from AF_INET protocol family: ", "bind %q (AF_INET)"},
    {"Error unbinding existing NFQ handler from AF_INET6 protocol family: ", "bind %q (AF_INET6)"},
    {"Error binding to AF_INET protocol family: ", "bind %q (AF_INET)"},
    {"Error binding to AF_INET6 protocol family: ", "bind %q (AF_INET6)"},
    {"Error binding to queue: ", "bind %q"},
    {"Unable to set max packets in queue: ", "set %q length to %v"},
    {"Unable to set packets copy mode: ", "set %q copy mode %v"},
    {"Unable to get queue file-descriptor. ", "get %q descriptor"},
    {"Unable to set up queue: ", "set %q flag %v"},
    {"Unable to set up queue: ", "set %q receive buffer to %v bytes"},
}};

}  // namespace

// A value outside the table makes at() throw std::out_of_range.
const StepText& TextOf(Step step) { return kTexts.at(static_cast<std::size_t>(step)); }

std::string LibraryStep(Step step, std::uint16_t number, std::string_view value) {
  const std::string_view pattern = TextOf(step).library;
  std::string text;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    // With number 3 and value "1024", "set %q length to %v" becomes "set queue 3 length to 1024".
    // A '%' that ends the pattern is copied as it stands.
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
