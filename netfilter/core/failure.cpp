#include "netfilter/core/failure.h"

#include <utility>

#include "netfilter/errno_text.h"

namespace netfilter::detail {

Error Fault::ToError() const {
  std::string named = step;
  if (!where.empty()) {
    named.append(" in network namespace ").append(where);
  }
  std::string text = named + ": " + ErrnoText(code);
  if (!hint.empty()) {
    text.append(" (").append(hint).append(")");
  }
  return {std::move(named), code, std::move(text)};
}

Error Failure(std::string step, int code, std::string_view hint) {
  return Fault{std::move(step), code, std::string(hint), {}}.ToError();
}

namespace {

/// Appends `text` to `out` as Printable says, `also` escaped too.
void AppendPrintable(std::string& out, std::string_view text, char also) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != also) {
      out.push_back(c);
    } else {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPrintable(out, text, '\\');
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  AppendPrintable(out, text, '"');
  out.push_back('"');
  return out;
}

std::string VerdictStep(std::uint32_t id, std::uint16_t queue) {
  return "verdict for packet " + std::to_string(id) + " of queue " + std::to_string(queue);
}

}  // namespace netfilter::detail
