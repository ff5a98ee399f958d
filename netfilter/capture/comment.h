#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "netfilter/capture/record.h"

namespace netfilter::detail {

/// What every packet comment of ours starts with: the form's name and version.
inline constexpr std::string_view kCommentTag = "nfqueue/1";
/// The most bytes of an interface name a comment holds; a longer name is
/// cut to them (Linux's names have 15 at most).
inline constexpr std::size_t kMostNameInComment = 64;
/// The longest comment AppendVerdictComment writes: every word at its
/// longest, four names of kMostNameInComment bytes, each byte escaped.
/// A reader need keep no longer one.
inline constexpr std::size_t kMostCommentLength = 1024;

/// Appends to `out` the packet comment that records everything of `record`
/// but its bytes, lengths and time stamp (which the packet block holds): one
/// line of words, the verdict first, for example
///
///     nfqueue/1 verdict=drop reject=port-unreachable queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0
///     nfqueue/1 verdict=accept set-mark=0x7 payload-replaced queue=3 id=9 hook=output mark=0x0 hw-protocol=0x86dd
///         out=caf%C3%A9
///
/// (the second on one line; its interface is named "café"). `verdict=` is accept, drop, repeat, stop,
/// queue:N or queue:N+bypass, any other word in hex (0x...), or none; the
/// words reject=, set-mark= and set-connmark=, and payload-replaced,
/// release-verdict and after-close follow it where they apply. Interfaces
/// without a name are left out; a name's bytes other than letters, digits,
/// '-', '_' and '.' are written %XX, so the comment is ASCII and no name can
/// break it; a name is cut to kMostNameInComment bytes. Appending reuses
/// `out`'s capacity.
void AppendVerdictComment(const CaptureRecord& record, std::string& out);

/// The interface names a comment holds, decoded; a record read from it views them.
struct InterfaceNames {
  std::string in;
  std::string out;
  std::string phys_in;
  std::string phys_out;
};

/// Whether `comment` claims to be one of ours (it starts with "nfqueue/").
bool LooksLikeVerdictComment(std::string_view comment);

/// Reads a comment that AppendVerdictComment wrote into `record`: its
/// interfaces (decoded into `names`, which they then view), mark, hook,
/// hw_protocol, queue, id and verdict. Gives false, `record` and `names`
/// then unspecified, for any text that is not exactly such a comment: an
/// unknown or repeated word, a missing one, a number out of range, a bad
/// escape, another version.
bool ReadVerdictComment(std::string_view comment, CaptureRecord& record, InterfaceNames& names);

}  // namespace netfilter::detail
