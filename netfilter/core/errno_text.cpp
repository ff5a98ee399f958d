#include "netfilter/errno_text.h"

#include <cctype>
#include <cstring>

namespace netfilter {

std::string ErrnoText(int err) {
  if (err == 0) {
    return "<nil>";
  }
  // strerrordesc_np, unlike strerror, tells an unknown value apart (nullptr)
  // instead of inventing "Unknown error N".
  const char* description = strerrordesc_np(err);
  if (description == nullptr || *description == '\0') {
    return "errno " + std::to_string(err);
  }
  std::string text(description);
  // Leave acronyms such as "RFS specific error" alone.
  const bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])) != 0;
  if (!acronym) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace netfilter
