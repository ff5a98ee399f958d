/*
 * Builds the library's error values so that the text begins with the step, which InNamespace
 * relies on when it puts a longer step in its place.
 */
#include "netfilter/core/failure.h"

#include <utility>

#include "netfilter/errno_text.h"

namespace netfilter::detail {

Error Failure(std::string step, int code, std::string_view hint) {
  std::string text = step + ": " + ErrnoText(code);
  if (!hint.empty()) {
    text.append(" (").append(hint).append(")");
  }
  return {std::move(step), code, std::move(text)};
}

std::string VerdictStep(std::uint32_t id, std::uint16_t queue) {
  return "verdict for packet " + std::to_string(id) + " of queue " + std::to_string(queue);
}

}  // namespace netfilter::detail
