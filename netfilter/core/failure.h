#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "netfilter/result.h"

namespace netfilter::detail {

/// A failure as data: the step that failed, its errno, what to do about it
/// where that is known, and the network namespace it happened in. Every
/// Error of the library's own is made from one, in ToError; the daemon's
/// fixed texts are the hand-off wing's.
struct Fault {
  /// "bind queue 3"
  std::string step;
  int code = 0;
  /// "needs CAP_NET_ADMIN"; empty when none is known.
  std::string hint;
  /// The namespace as errors name it (NamespaceName); empty for the calling thread's own.
  std::string where;

  /// The Error: its step() is the step and, where it happened elsewhere,
  /// " in network namespace <where>"; its text() is that, ": ", the errno
  /// text and, with a hint, " (<hint>)".
  [[nodiscard]] Error ToError() const;
};

/// Fault{step, code, hint}.ToError(): a failure in the calling thread's own namespace.
Error Failure(std::string step, int code, std::string_view hint = {});

/// `text` from outside the library (a namespace's name, a file's) as it
/// may go into a message: bytes outside printable ASCII, and the
/// backslash, as \xNN, so that no newline or escape sequence in it can
/// pass for more of the message or act on a terminal. Printable text stays
/// as it is.
std::string Printable(std::string_view text);
/// `text` Printable in double quotes, the quote itself as \x22 too: a
/// name a caller gave that stands among the message's own words, such as a
/// file's, whose spaces would otherwise run into them.
std::string Quoted(std::string_view text);

/// Why a reject is refused on a queue that cannot send its reply.
inline constexpr const char* kRejectNeedsSockets = "a reject needs Queue::AllowRejects first";

/// Why a verdict with a connection mark is refused on a queue without conntrack.
inline constexpr const char* kConnMarkNeedsConntrack = "a connection mark needs a queue opened with Options::conntrack";

/// "verdict for packet <id> of queue <queue>": the step a verdict's error names.
std::string VerdictStep(std::uint32_t id, std::uint16_t queue);

}  // namespace netfilter::detail
