#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/result.h"

namespace netfilter::detail {

/// The library's own form of a failure: "<step>: <errno text>", and
/// " (<hint>)" when the cause and what to do about it are known.
Error Failure(std::string step, int code, std::string_view hint = {});

/// `text` from outside the library (a namespace's name, a file's) as it
/// may go into a message: bytes outside printable ASCII, and the
/// backslash, as \xNN, so that no newline or escape sequence in it can
/// pass for more of the message or act on a terminal. Printable text stays
/// as it is.
std::string Printable(std::string_view text);

/// Why a verdict with a connection mark is refused on a queue without conntrack.
inline constexpr const char* kConnMarkNeedsConntrack = "a connection mark needs a queue opened with Options::conntrack";

/// "verdict for packet <id> of queue <queue>": the step a verdict's error names.
std::string VerdictStep(std::uint32_t id, std::uint16_t queue);

}  // namespace netfilter::detail
