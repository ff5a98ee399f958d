/*
 * Turns a captured packet's verdict and metadata into one line of ASCII words, and reads such a
 * line back. AppendVerdictComment writes the words in a fixed order. ReadVerdictComment takes them
 * off the front of a CommentReader in that same order, so a word added or moved on one side has to
 * change on the other. Hooks and reject kinds go through shared name tables whose indexes are the
 * enum values. Interface names are escaped by AppendName and decoded by DecodeName, which both
 * rely on Plain to decide which bytes stand for themselves.
 */
#include "netfilter/capture/comment.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace netfilter::detail {
namespace {

constexpr std::uint32_t kDrop = 0;
constexpr std::uint32_t kAccept = 1;
constexpr std::uint32_t kQueue = 3;
constexpr std::uint32_t kRepeat = 4;
constexpr std::uint32_t kStop = 5;
// Lies in the low half of the word, clear of the queue number above it: queue 3 with bypass is
// 0x00038003.
constexpr std::uint32_t kQueueBypass = 0x8000;
constexpr unsigned kQueueShift = 16;

// A hook's value is its index here, for writing and for reading, so reordering the names would
// change what stored comments mean.
constexpr std::array<std::string_view, 5> kHookNames = {"prerouting", "input", "forward", "output", "postrouting"};
constexpr std::array<std::string_view, 4> kRejectNames = {"tcp-reset", "port-unreachable", "host-unreachable",
                                                          "admin-prohibited"};
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

void AppendDecimal(std::string& out, std::uint32_t value) {
  // Ten characters hold the largest value, 4294967295, so to_chars cannot run out of room.
  std::array<char, 10> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

/// "0x" and `value` in lower-case hex, at least `width` digits.
void AppendHex(std::string& out, std::uint32_t value, int width = 1) {
  out.append("0x");
  int digits = 8;
  // Drops leading zeros from eight digits down to `width`: 0x800 gives 0x800 at width 1 and 0x0800
  // at width 4. Stopping at `width` is also what leaves one digit for zero.
  while (digits > width && ((value >> (4U * static_cast<unsigned>(digits - 1))) & 0xFU) == 0) {
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHexDigits[(value >> (4U * static_cast<unsigned>(i))) & 0xFU]);
  }
}

bool Plain(unsigned char byte) {
  // Spelled out as ASCII ranges, so the answer does not depend on the locale. Space and '%' must
  // stay outside: one ends a word, the other starts an escape.
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '_' || byte == '.';
}

void AppendName(std::string& out, std::string_view key, std::string_view name) {
  if (name.empty()) {
    return;
  }
  out.push_back(' ');
  out.append(key);
  // The cut counts raw bytes before escaping, so a full name can take three times
  // kMostNameInComment characters. It may also fall inside a multi-byte character.
  for (const char c : name.substr(0, kMostNameInComment)) {
    // Where char is signed, a byte such as 0xC3 is negative, and shifting it unconverted would
    // give no valid index into the digit table.
    const auto byte = static_cast<unsigned char>(c);
    if (Plain(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4U]);
      out.push_back(kUpperHexDigits[byte & 0xFU]);
    }
  }
}

void AppendVerdictWord(std::string& out, std::uint32_t verdict) {
  // For a queue verdict the upper 16 bits are the queue number, so only the lower half can tell
  // that it is one.
  const std::uint32_t low = verdict & 0xFFFFU;
  if (low == kQueue || low == (kQueue | kQueueBypass)) {
    out.append("queue:");
    AppendDecimal(out, verdict >> kQueueShift);
    if (low != kQueue) {
      out.append("+bypass");
    }
    return;
  }
  // Compares the whole word, not its low half: 0x00010001 is not plain "accept" and goes out in
  // hex, which keeps its upper bits.
  switch (verdict) {
    case kDrop:
      out.append("drop");
      return;
    case kAccept:
      out.append("accept");
      return;
    case kRepeat:
      out.append("repeat");
      return;
    case kStop:
      out.append("stop");
      return;
    default:
      AppendHex(out, verdict, 8);
  }
}

// The numbers are read by hand: a comment holds a dozen of them, and
// from_chars costs more than the reading around it.

/// A decimal number of at most `most`, without a sign or a leading zero.
std::optional<std::uint32_t> Decimal(std::string_view text, std::uint32_t most) {
  // At most ten digits fit easily in the 64-bit sum below, so it cannot wrap before the comparison
  // with `most`. "0" passes, "07" does not.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > most) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

/// "0x" and one to eight lower-case hex digits, of at most `most`.
std::optional<std::uint32_t> Hex(std::string_view text,
                                 std::uint32_t most = std::numeric_limits<std::uint32_t>::max()) {
  // A bare "0x" is too short, and ten characters leave at most eight digits, so the shifts below
  // push no set bit out of the 32-bit value.
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text.substr(2)) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = (value << 4U) | digit;
  }
  if (value > most) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> ParseVerdictWord(std::string_view text) {
  if (text == "drop") {
    return kDrop;
  }
  if (text == "accept") {
    return kAccept;
  }
  if (text == "repeat") {
    return kRepeat;
  }
  if (text == "stop") {
    return kStop;
  }
  if (text.starts_with("queue:")) {
    text.remove_prefix(6);
    std::uint32_t word = kQueue;
    // The suffix has to go before Decimal sees the text, as Decimal refuses anything but digits.
    // "queue:3+bypass" leaves "3" and gives 0x00038003.
    if (text.ends_with("+bypass")) {
      text.remove_suffix(7);
      word |= kQueueBypass;
    }
    // The limit of 0xFFFF keeps the number within the upper half once it is shifted.
    const auto queue = Decimal(text, 0xFFFF);
    if (!queue) {
      return std::nullopt;
    }
    return word | (*queue << kQueueShift);
  }
  return Hex(text);
}

// Lower-case digits give -1 as well, because AppendName writes escapes in upper case only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/// Decodes an escaped name into `out`; false on a byte that should have
/// been escaped or an escape that is not %XX in upper-case hex.
bool DecodeName(std::string_view text, std::string& out) {
  out.clear();
  // AppendName leaves out the whole word for an empty name, so a key with nothing after it is not
  // something it wrote.
  if (text.empty()) {
    return false;
  }
  std::size_t i = 0;
  // Each turn copies a run of plain bytes and then decodes one escape. "caf%C3%A9" copies "caf",
  // then adds 0xC3 and 0xA9 in two turns, the second with an empty run.
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && Plain(static_cast<unsigned char>(text[plain]))) {
      ++plain;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) {
      break;
    }
    // The length test comes before the digits are looked at: in "a%C" the '%' is at 1, and 1 + 2
    // reaches the size of 3, so nothing past the end is read.
    if (text[i] != '%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return false;
    }
    const auto decoded = static_cast<unsigned char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    // Each byte has one spelling, so that a comment reads back to the text it came from.
    if (Plain(decoded)) {
      return false;
    }
    out.push_back(static_cast<char>(decoded));
    i += 3;
  }
  return true;
}

template <std::size_t N>
std::optional<std::size_t> IndexOf(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      return i;
    }
  }
  return std::nullopt;
}

/// A comment being read, word by word in the order AppendVerdictComment writes them.
class CommentReader {
 public:
  explicit CommentReader(std::string_view text) : text_(text) {}

  /// Takes `prefix` if the text goes on with it.
  [[gnu::always_inline]] bool Take(std::string_view prefix) {
    // A failed match leaves the text as it was, which is what lets optional words be tried one
    // after another.
    if (!text_.starts_with(prefix)) {
      return false;
    }
    text_.remove_prefix(prefix.size());
    return true;
  }
  /// Takes `key` (" name=") if the text goes on with it, and its value, up to the next space.
  [[gnu::always_inline]] std::optional<std::string_view> Value(std::string_view key) {
    if (!Take(key)) {
      return std::nullopt;
    }
    // The space stays in the text, because the next key begins with it. The value may be empty;
    // the parsers it is handed to refuse that.
    std::size_t length = 0;
    while (length < text_.size() && text_[length] != ' ') {
      ++length;
    }
    const std::string_view value = text_.substr(0, length);
    text_.remove_prefix(length);
    return value;
  }
  [[nodiscard]] bool ended() const { return text_.empty(); }

 private:
  std::string_view text_;
};

/// Reads the optional words that follow a verdict word into `verdict`; false for one that cannot be read.
bool ReadVerdictWords(CommentReader& comment, RecordedVerdict& verdict) {
  // Each word is tried once, in writing order. One that is repeated or out of place stays in the
  // text, and the caller then fails to find " queue=" there.
  if (const auto reject = comment.Value(" reject=")) {
    const auto index = IndexOf(kRejectNames, *reject);
    if (!index) {
      return false;
    }
    verdict.reject = static_cast<RejectWith>(*index);
  }
  if (const auto mark = comment.Value(" set-mark=")) {
    verdict.mark = Hex(*mark);
    if (!verdict.mark) {
      return false;
    }
  }
  if (const auto mark = comment.Value(" set-connmark=")) {
    verdict.conn_mark = Hex(*mark);
    if (!verdict.conn_mark) {
      return false;
    }
  }
  // Flags carry no value, so absence simply gives false. Trailing characters, as in "
  // after-closed", are left over and stop the caller at its next word.
  verdict.payload_replaced = comment.Take(" payload-replaced");
  verdict.release = comment.Take(" release-verdict");
  verdict.after_close = comment.Take(" after-close");
  return true;
}

/// `parse` of `value`, or nothing without a value.
template <typename Parse>
auto Parsed(std::optional<std::string_view> value, Parse parse) -> decltype(parse(*value)) {
  // A missing word and an unreadable one give the same empty result, so the caller needs one check
  // for both.
  if (!value) {
    return std::nullopt;
  }
  return parse(*value);
}

std::optional<Hook> ParseHook(std::string_view text) {
  // "input" gives 1 and "5" gives 5, but "1" gives nothing because that hook has a name.
  if (const auto index = IndexOf(kHookNames, text)) {
    return static_cast<Hook>(*index);
  }
  // Each hook has one spelling: a name where it has one.
  if (const auto number = Decimal(text, 0xFF); number && *number >= kHookNames.size()) {
    return static_cast<Hook>(*number);
  }
  return std::nullopt;
}

}  // namespace

Direction DirectionOf(Hook hook) {
  switch (hook) {
    case Hook::kPreRouting:
    case Hook::kLocalIn:
      return Direction::kInbound;
    case Hook::kLocalOut:
    case Hook::kPostRouting:
      return Direction::kOutbound;
    // Forwarded packets land here too: they neither end nor start at this host.
    default:
      return Direction::kUnknown;
  }
}

void AppendVerdictComment(const CaptureRecord& record, std::string& out) {
  // Adds to whatever `out` holds; a caller that reuses the string clears it first.
  out.append(kCommentTag).append(" verdict=");
  if (!record.verdict) {
    out.append("none");
  } else {
    const RecordedVerdict& verdict = *record.verdict;
    AppendVerdictWord(out, verdict.verdict);
    if (verdict.reject) {
      const auto index = static_cast<std::size_t>(*verdict.reject);
      out.append(" reject=").append(index < kRejectNames.size() ? kRejectNames[index] : "unknown");
    }
    if (verdict.mark) {
      out.append(" set-mark=");
      AppendHex(out, *verdict.mark);
    }
    if (verdict.conn_mark) {
      out.append(" set-connmark=");
      AppendHex(out, *verdict.conn_mark);
    }
    if (verdict.payload_replaced) {
      out.append(" payload-replaced");
    }
    if (verdict.release) {
      out.append(" release-verdict");
    }
    if (verdict.after_close) {
      out.append(" after-close");
    }
  }
  out.append(" queue=");
  AppendDecimal(out, record.queue);
  out.append(" id=");
  AppendDecimal(out, record.id);
  out.append(" hook=");
  const auto hook = static_cast<std::size_t>(record.hook);
  if (hook < kHookNames.size()) {
    out.append(kHookNames[hook]);
  } else {
    AppendDecimal(out, static_cast<std::uint32_t>(hook));
  }
  out.append(" mark=");
  AppendHex(out, record.mark);
  out.append(" hw-protocol=");
  // Four digits keep the usual form of an EtherType: IPv4 reads 0x0800, not 0x800.
  AppendHex(out, record.hw_protocol, 4);
  AppendName(out, "in=", record.in_interface);
  AppendName(out, "out=", record.out_interface);
  AppendName(out, "phys-in=", record.phys_in_interface);
  AppendName(out, "phys-out=", record.phys_out_interface);
}

// Leaves the version out, so "nfqueue/2" is also recognised as a claim, though ReadVerdictComment
// then refuses it.
bool LooksLikeVerdictComment(std::string_view comment) { return comment.starts_with("nfqueue/"); }

bool ReadVerdictComment(std::string_view comment, CaptureRecord& record, InterfaceNames& names) {
  CommentReader reader(comment);
  if (!reader.Take(kCommentTag)) {
    return false;
  }
  // The space in the key also guards the version: "nfqueue/12" passes the tag test, but the
  // left-over "2" does not match here.
  const auto verdict_word = reader.Value(" verdict=");
  if (!verdict_word) {
    return false;
  }
  if (*verdict_word == "none") {
    // The record may be reused, so an earlier packet's verdict must not survive.
    record.verdict.reset();
  } else {
    const auto word = ParseVerdictWord(*verdict_word);
    if (!word) {
      return false;
    }
    // emplace builds a new verdict, so no mark or reject of an earlier one remains when its word
    // is absent here.
    record.verdict.emplace().verdict = *word;
    if (!ReadVerdictWords(reader, *record.verdict)) {
      return false;
    }
  }
  const auto queue = Parsed(reader.Value(" queue="), [](std::string_view v) { return Decimal(v, 0xFFFF); });
  const auto id = Parsed(reader.Value(" id="),
                         [](std::string_view v) { return Decimal(v, std::numeric_limits<std::uint32_t>::max()); });
  const auto hook = Parsed(reader.Value(" hook="), ParseHook);
  const auto mark = Parsed(reader.Value(" mark="), [](std::string_view v) { return Hex(v); });
  const auto hw_protocol = Parsed(reader.Value(" hw-protocol="), [](std::string_view v) { return Hex(v, 0xFFFF); });
  // All five words are mandatory. They are checked together before any is stored, although the
  // verdict has already been changed by then.
  if (!queue || !id || !hook || !mark || !hw_protocol) {
    return false;
  }
  // The limits given to the parsers above make the two narrowing casts lossless.
  record.queue = static_cast<std::uint16_t>(*queue);
  record.id = *id;
  record.hook = *hook;
  record.mark = *mark;
  record.hw_protocol = static_cast<std::uint16_t>(*hw_protocol);
  // Ties each key to the string that owns the decoded name and to the view in the record, so one
  // loop serves all four.
  struct Interface {
    std::string_view key;
    std::string InterfaceNames::*name;
    std::string_view CaptureRecord::*view;
  };
  static constexpr std::array<Interface, 4> kInterfaces = {{
      {" in=", &InterfaceNames::in, &CaptureRecord::in_interface},
      {" out=", &InterfaceNames::out, &CaptureRecord::out_interface},
      {" phys-in=", &InterfaceNames::phys_in, &CaptureRecord::phys_in_interface},
      {" phys-out=", &InterfaceNames::phys_out, &CaptureRecord::phys_out_interface},
  }};
  for (const Interface& interface : kInterfaces) {
    // Cleared first, so that a packet without this word does not keep the previous packet's
    // interface.
    record.*interface.view = {};
    if (const auto value = reader.Value(interface.key)) {
      std::string& name = names.*interface.name;
      if (!DecodeName(*value, name)) {
        return false;
      }
      // The record only views the string: `names` must outlive it and stay unchanged while the
      // record is in use.
      record.*interface.view = name;
    }
  }
  // Left-over text means an unknown, repeated or misplaced word.
  return reader.ended();
}

}  // namespace netfilter::detail
