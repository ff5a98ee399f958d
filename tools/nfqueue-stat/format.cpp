/*
 * Turns one Reading into text, either rows of the aligned table or a single line of JSON, and
 * holds the escaping that text from outside needs on the way. Both forms are built from strings:
 * numbers and rates become text first, and an absent owner or rate becomes "-" in the table and
 * null in JSON. Command names pass through Printable for the table and through JsonString, which
 * relies on Utf8Length, for JSON. No function keeps state between calls.
 */
#include "format.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace nfqstat {
namespace {

// %5s %7s %-15s ...: the columns of TableHeader and TableRows alike.
constexpr const char* kHeads = "%5s %7s %-15s %7s %9s %8s %8s %-6s %5s\n";

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// call's arguments against its format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  std::array<char, 256> buffer{};
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (size < 0) {
    return {};
  }
  // The size leaves out the terminating zero, so 255 characters fit the buffer, while 256 would
  // lose the last one and take the second pass.
  if (static_cast<std::size_t>(size) < buffer.size()) {
    return {buffer.data(), static_cast<std::size_t>(size)};
  }
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again before it is read a
  // second time.
  va_start(args, format);
  (void)std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.pop_back();
  return text;
}

std::string Rate(const std::optional<Rates>& rates, double Rates::*field) {
  return rates ? Printf("%.1f", (*rates).*field) : "-";
}

std::string JsonRate(const std::optional<Rates>& rates, double Rates::*field) {
  return rates ? Printf("%.3f", (*rates).*field) : "null";
}

}  // namespace

// The first byte gives the length and narrows what the second may be; later bytes only need to lie
// in 0x80 to 0xBF. For example, E0 9F is refused as overlong because E0 raises the lower bound to
// 0xA0.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // No overlong forms, no surrogates.
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    // No overlong forms, nothing past U+10FFFF.
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The size is checked first, so that a sequence cut off by the end of the text is refused before
  // a missing byte is read.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

std::string CopyModeName(std::uint32_t mode) {
  constexpr std::array<const char*, 3> kNames = {"none", "meta", "packet"};
  return mode < kNames.size() ? kNames[mode] : std::to_string(mode);
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const char c = text[0];
    const std::size_t length = Utf8Length(text);
    if (length == 0) {
      json += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      json += Printf("\\u%04x", static_cast<unsigned>(c));
    } else {
      json.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return json + "\"";
}

std::string Printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (const auto byte = static_cast<unsigned char>(c); byte < 0x20 || byte > 0x7E) {
      c = '?';
    }
  }
  return shown;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte > 0x7E) {
      quoted += Printf("\\x%02x", static_cast<unsigned>(byte));
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string TableHeader() {
  return Printf(kHeads, "QUEUE", "PID", "COMM", "WAITING", "QUEUED/s", "FULL/s", "SOCK/s", "COPY", "RANGE");
}

std::string TableRows(const Reading& reading) {
  if (reading.queues.empty()) {
    return "no queue bound\n";
  }
  std::string rows;
  for (const QueueLine& line : reading.queues) {
    const auto& stats = line.stats;
    const std::string queue = std::to_string(stats.queue);
    const std::string pid = line.owner ? std::to_string(line.owner->pid) : "-";
    const std::string comm = line.owner ? Printable(line.owner->comm) : "-";
    const std::string waiting = std::to_string(stats.queue_total);
    // The format takes strings alone, since the heads share it. Its widths are minimums: a longer
    // value pushes its row to the right and is not cut.
    rows += Printf(kHeads, queue.c_str(), pid.c_str(), comm.c_str(), waiting.c_str(),
                   Rate(line.rates, &Rates::queued).c_str(), Rate(line.rates, &Rates::full_drops).c_str(),
                   Rate(line.rates, &Rates::socket_drops).c_str(), CopyModeName(stats.copy_mode).c_str(),
                   std::to_string(stats.copy_range).c_str());
  }
  return rows;
}

std::string JsonLine(const Reading& reading, std::string_view netns) {
  std::string json = Printf(R"({"time":%.3f,"interval":%.6f)", reading.time, reading.interval);
  // Writes the comma before the member, so each object must open with a member written by hand.
  // The value goes in as it is and must already be valid JSON.
  const auto field = [&json](std::string_view name, const std::string& value) {
    json.append(",\"").append(name).append("\":").append(value);
  };
  field("netns", netns.empty() ? "null" : JsonString(netns));
  field("skipped_lines", std::to_string(reading.skipped_lines));
  json += ",\"queues\":[";
  for (std::size_t i = 0; i < reading.queues.size(); ++i) {
    const QueueLine& line = reading.queues[i];
    const auto& stats = line.stats;
    json += i == 0 ? "{" : ",{";
    json.append("\"queue\":").append(std::to_string(stats.queue));
    field("peer_portid", std::to_string(stats.peer_portid));
    field("pid", line.owner ? std::to_string(line.owner->pid) : "null");
    field("comm", line.owner ? JsonString(line.owner->comm) : "null");
    field("waiting", std::to_string(stats.queue_total));
    field("queued_per_s", JsonRate(line.rates, &Rates::queued));
    field("full_drops_per_s", JsonRate(line.rates, &Rates::full_drops));
    field("socket_drops_per_s", JsonRate(line.rates, &Rates::socket_drops));
    // Always a JSON string, even for a mode without a name: 3 is written as "3" in quotes.
    field("copy_mode", JsonString(CopyModeName(stats.copy_mode)));
    field("copy_range", std::to_string(stats.copy_range));
    field("id_sequence", std::to_string(stats.id_sequence));
    field("queue_dropped", std::to_string(stats.queue_dropped));
    field("user_dropped", std::to_string(stats.user_dropped));
    json += "}";
  }
  json += "]}\n";
  return json;
}

}  // namespace nfqstat
