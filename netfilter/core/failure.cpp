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

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string VerdictStep(std::uint32_t id, std::uint16_t queue) {
  return "verdict for packet " + std::to_string(id) + " of queue " + std::to_string(queue);
}

}  // namespace netfilter::detail
