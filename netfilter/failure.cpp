/*
 * Joins the step, the errno text and any hint into one message.
 */
#include "netfilter/failure.h"

#include <utility>

#include "netfilter/errno_text.h"

namespace netfilter::detail {

Error Failure(std::string step, int code, std::string_view hint) {
  std::string text = step + ": " + ErrnoText(code);
  if (!hint.empty()) {
    text.append(" (").append(hint).append(")");
  }
  // step is moved only here, after text was built.
  return {std::move(step), code, std::move(text)};
}

}  // namespace netfilter::detail
