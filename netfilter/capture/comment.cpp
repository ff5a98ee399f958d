#include "netfilter/capture/comment.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace netfilter::detail {
namespace {

constexpr std::uint32_t kDrop = 0;
constexpr std::uint32_t kAccept = 1;
constexpr std::uint32_t kQueue = 3;
constexpr std::uint32_t kRepeat = 4;
constexpr std::uint32_t kStop = 5;
constexpr std::uint32_t kQueueBypass = 0x8000;
constexpr unsigned kQueueShift = 16;

constexpr std::array<std::string_view, 5> kHookNames = {"prerouting", "input", "forward", "output", "postrouting"};
constexpr std::array<std::string_view, 4> kRejectNames = {"tcp-reset", "port-unreachable", "host-unreachable",
                                                          "admin-prohibited"};
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

void AppendDecimal(std::string& out, std::uint32_t value) {
  std::array<char, 10> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

/// "0x" and `value` in lower-case hex, at least `width` digits.
void AppendHex(std::string& out, std::uint32_t value, int width = 1) {
  out.append("0x");
  int digits = 8;
  while (digits > width && ((value >> (4U * static_cast<unsigned>(digits - 1))) & 0xFU) == 0) {
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHexDigits[(value >> (4U * static_cast<unsigned>(i))) & 0xFU]);
  }
}

bool Plain(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '_' || byte == '.';
}

void AppendName(std::string& out, std::string_view key, std::string_view name) {
  if (name.empty()) {
    return;
  }
  out.push_back(' ');
  out.append(key);
  for (const char c : name) {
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
  const std::uint32_t low = verdict & 0xFFFFU;
  if (low == kQueue || low == (kQueue | kQueueBypass)) {
    out.append("queue:");
    AppendDecimal(out, verdict >> kQueueShift);
    if (low != kQueue) {
      out.append("+bypass");
    }
    return;
  }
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

std::optional<std::uint32_t> Decimal(std::string_view text, std::uint32_t most) {
  std::uint32_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > most) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> Hex(std::string_view text,
                                 std::uint32_t most = std::numeric_limits<std::uint32_t>::max()) {
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 10) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || value > most) {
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
    if (text.ends_with("+bypass")) {
      text.remove_suffix(7);
      word |= kQueueBypass;
    }
    const auto queue = Decimal(text, 0xFFFF);
    if (!queue) {
      return std::nullopt;
    }
    return word | (*queue << kQueueShift);
  }
  return Hex(text);
}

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
  if (text.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (Plain(byte)) {
      out.push_back(text[i]);
      continue;
    }
    if (byte != '%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return false;
    }
    const auto decoded = static_cast<unsigned char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    // Each byte has one spelling, so that a comment reads back to the text it came from.
    if (Plain(decoded)) {
      return false;
    }
    out.push_back(static_cast<char>(decoded));
    i += 2;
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

/// The words of a comment, each its own bit in what has been read.
constexpr std::uint32_t kVerdictWord = 1U << 0U;
constexpr std::uint32_t kRejectWord = 1U << 1U;
constexpr std::uint32_t kSetMarkWord = 1U << 2U;
constexpr std::uint32_t kSetConnMarkWord = 1U << 3U;
constexpr std::uint32_t kPayloadWord = 1U << 4U;
constexpr std::uint32_t kReleaseWord = 1U << 5U;
constexpr std::uint32_t kAfterCloseWord = 1U << 6U;
constexpr std::uint32_t kQueueWord = 1U << 7U;
constexpr std::uint32_t kIdWord = 1U << 8U;
constexpr std::uint32_t kHookWord = 1U << 9U;
constexpr std::uint32_t kMarkWord = 1U << 10U;
constexpr std::uint32_t kHwProtocolWord = 1U << 11U;
constexpr std::uint32_t kInWord = 1U << 12U;
constexpr std::uint32_t kOutWord = 1U << 13U;
constexpr std::uint32_t kPhysInWord = 1U << 14U;
constexpr std::uint32_t kPhysOutWord = 1U << 15U;
constexpr std::uint32_t kRequired = kVerdictWord | kQueueWord | kIdWord | kHookWord | kMarkWord | kHwProtocolWord;
constexpr std::uint32_t kOfVerdict =
    kRejectWord | kSetMarkWord | kSetConnMarkWord | kPayloadWord | kReleaseWord | kAfterCloseWord;

/// Reads one word into `record`; gives its bit, or 0 when it cannot be read.
std::uint32_t ReadWord(std::string_view word, CaptureRecord& record, InterfaceNames& names, bool& no_verdict) {
  if (word == "payload-replaced") {
    record.verdict->payload_replaced = true;
    return kPayloadWord;
  }
  if (word == "release-verdict") {
    record.verdict->release = true;
    return kReleaseWord;
  }
  if (word == "after-close") {
    record.verdict->after_close = true;
    return kAfterCloseWord;
  }
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos) {
    return 0;
  }
  const std::string_view key = word.substr(0, equals);
  const std::string_view value = word.substr(equals + 1);
  RecordedVerdict& verdict = *record.verdict;
  if (key == "verdict") {
    if (value == "none") {
      no_verdict = true;
      return kVerdictWord;
    }
    const auto word_value = ParseVerdictWord(value);
    verdict.verdict = word_value.value_or(0);
    return word_value ? kVerdictWord : 0;
  }
  if (key == "reject") {
    const auto index = IndexOf(kRejectNames, value);
    if (index) {
      verdict.reject = static_cast<RejectReply>(*index);
    }
    return index ? kRejectWord : 0;
  }
  if (key == "set-mark" || key == "set-connmark" || key == "mark") {
    const auto mark = Hex(value);
    if (!mark) {
      return 0;
    }
    if (key == "mark") {
      record.mark = *mark;
      return kMarkWord;
    }
    (key == "set-mark" ? verdict.mark : verdict.conn_mark) = *mark;
    return key == "set-mark" ? kSetMarkWord : kSetConnMarkWord;
  }
  if (key == "hw-protocol") {
    const auto protocol = Hex(value, 0xFFFF);
    record.hw_protocol = static_cast<std::uint16_t>(protocol.value_or(0));
    return protocol ? kHwProtocolWord : 0;
  }
  if (key == "queue") {
    const auto queue = Decimal(value, 0xFFFF);
    record.queue = static_cast<std::uint16_t>(queue.value_or(0));
    return queue ? kQueueWord : 0;
  }
  if (key == "id") {
    const auto id = Decimal(value, std::numeric_limits<std::uint32_t>::max());
    record.id = id.value_or(0);
    return id ? kIdWord : 0;
  }
  if (key == "hook") {
    std::optional<std::uint32_t> hook;
    if (const auto index = IndexOf(kHookNames, value)) {
      hook = static_cast<std::uint32_t>(*index);
    } else if (const auto number = Decimal(value, 0xFF); number && *number >= kHookNames.size()) {
      hook = number;
    }
    record.hook = static_cast<Hook>(hook.value_or(0));
    return hook ? kHookWord : 0;
  }
  struct Interface {
    std::string_view key;
    std::string InterfaceNames::*name;
    std::string_view CaptureRecord::*view;
    std::uint32_t bit;
  };
  static constexpr std::array<Interface, 4> kInterfaces = {{
      {"in", &InterfaceNames::in, &CaptureRecord::in_interface, kInWord},
      {"out", &InterfaceNames::out, &CaptureRecord::out_interface, kOutWord},
      {"phys-in", &InterfaceNames::phys_in, &CaptureRecord::phys_in_interface, kPhysInWord},
      {"phys-out", &InterfaceNames::phys_out, &CaptureRecord::phys_out_interface, kPhysOutWord},
  }};
  for (const Interface& interface : kInterfaces) {
    if (key == interface.key) {
      std::string& name = names.*interface.name;
      if (!DecodeName(value, name)) {
        return 0;
      }
      record.*interface.view = name;
      return interface.bit;
    }
  }
  return 0;
}

}  // namespace

RecordedVerdict RecordedVerdictOf(const Decision& decision) {
  RecordedVerdict verdict;
  verdict.verdict = decision.verdict();
  verdict.mark = decision.mark();
  verdict.conn_mark = decision.conn_mark();
  verdict.payload_replaced = decision.payload().has_value();
  return verdict;
}

Direction DirectionOf(Hook hook) {
  switch (hook) {
    case Hook::kPreRouting:
    case Hook::kLocalIn:
      return Direction::kInbound;
    case Hook::kLocalOut:
    case Hook::kPostRouting:
      return Direction::kOutbound;
    default:
      return Direction::kUnknown;
  }
}

void AppendVerdictComment(const CaptureRecord& record, std::string& out) {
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
  AppendHex(out, record.hw_protocol, 4);
  AppendName(out, "in=", record.in_interface);
  AppendName(out, "out=", record.out_interface);
  AppendName(out, "phys-in=", record.phys_in_interface);
  AppendName(out, "phys-out=", record.phys_out_interface);
}

bool LooksLikeVerdictComment(std::string_view comment) { return comment.starts_with("nfqueue/"); }

bool ReadVerdictComment(std::string_view comment, CaptureRecord& record, InterfaceNames& names) {
  if (!comment.starts_with(kCommentTag) || comment.size() == kCommentTag.size() || comment[kCommentTag.size()] != ' ') {
    return false;
  }
  comment.remove_prefix(kCommentTag.size() + 1);
  record.in_interface = record.out_interface = record.phys_in_interface = record.phys_out_interface = {};
  record.verdict.emplace();
  bool no_verdict = false;
  std::uint32_t read = 0;
  while (!comment.empty()) {
    const std::size_t space = comment.find(' ');
    const std::string_view word = comment.substr(0, space);
    const std::uint32_t bit = ReadWord(word, record, names, no_verdict);
    if (bit == 0 || (read & bit) != 0) {
      return false;
    }
    read |= bit;
    if (space == std::string_view::npos) {
      break;
    }
    comment.remove_prefix(space + 1);
    if (comment.empty()) {
      return false;
    }
  }
  if ((read & kRequired) != kRequired || (no_verdict && (read & kOfVerdict) != 0)) {
    return false;
  }
  if (no_verdict) {
    record.verdict.reset();
  }
  return true;
}

}  // namespace netfilter::detail
