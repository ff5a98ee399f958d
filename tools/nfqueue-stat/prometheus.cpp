/*
 * Writes a reading as Prometheus text. A table describes the families that are plain numbers, and
 * one loop prints them by reading the field each row points to; the info family is written by hand
 * after them, as its facts are labels and its value is fixed. Labels builds the opening of each
 * sample's label set for both, and text from outside goes through PrometheusLabel before it stands
 * between quotes.
 */
#include "prometheus.h"

#include <array>
#include <cstdint>

namespace nfqstat {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The value is a pointer to a member, so a row can name its field without a queue at hand. A
// further 32-bit counter needs only another row and the array's size raised.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::uint32_t netfilter::KernelQueueStats::*value;
};

// The kernel's counters are 32 bits: they wrap, and start again from 0 when
// a queue is bound afresh; Prometheus takes either for a counter reset.
constexpr std::array<Family, 5> kFamilies = {{
    {"nfqueue_waiting_packets", "gauge",
     "Packets queued to the program bound to the queue and waiting for its verdict.",
     &netfilter::KernelQueueStats::queue_total},
    {"nfqueue_queued_packets_total", "counter",
     "Packets the kernel queued to the program (the last packet id it handed out), those then lost to a full socket "
     "buffer included.",
     &netfilter::KernelQueueStats::id_sequence},
    {"nfqueue_queue_full_dropped_packets_total", "counter", "Packets dropped because the queue was full.",
     &netfilter::KernelQueueStats::queue_dropped},
    {"nfqueue_socket_full_dropped_packets_total", "counter",
     "Packets dropped because the program's socket buffer was full.", &netfilter::KernelQueueStats::user_dropped},
    {"nfqueue_copy_range_bytes", "gauge", "How many bytes of each packet the kernel copies to the program.",
     &netfilter::KernelQueueStats::copy_range},
}};

// Leaves the brace open, as in {queue="5",netns="blue", so that the info family can add labels of
// its own; the caller must write the closing brace.
std::string Labels(const QueueLine& line, std::string_view netns) {
  std::string labels = "{queue=\"" + std::to_string(line.stats.queue) + "\"";
  if (!netns.empty()) {
    labels += ",netns=\"" + PrometheusLabel(netns) + "\"";
  }
  return labels;
}

// The help goes out unescaped, so it must hold no backslash or newline.
void Head(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

std::string PrometheusLabel(std::string_view text) {
  std::string label;
  while (!text.empty()) {
    const char c = text[0];
    const std::size_t length = Utf8Length(text);
    // The quote and backslash would end or alter the label value, and a raw newline would end the
    // sample's line, so each becomes a two-character escape.
    if (c == '\\' || c == '"') {
      label += '\\';
      label += c;
    } else if (c == '\n') {
      label += "\\n";
    } else if (length == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      label += kReplacement;
    } else {
      label.append(text.substr(0, length));
    }
    // A length of 0 marks a byte that starts no valid sequence. It is dropped alone, after its
    // replacement is written, so the loop always moves on and the text after it is kept.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return label;
}

std::string PrometheusText(const Reading& reading, std::string_view netns) {
  std::string text;
  // Families outside, queues inside: the format wants all samples of a family in one group under
  // its head. A reading without queues still yields the heads.
  for (const Family& family : kFamilies) {
    Head(text, family.name, family.type, family.help);
    for (const QueueLine& line : reading.queues) {
      text.append(family.name).append(Labels(line, netns)).append("} ");
      text.append(std::to_string(line.stats.*family.value)).append("\n");
    }
  }
  Head(text, "nfqueue_queue_info", "gauge",
       "The queue's binding, always 1: its copy mode, and the netlink port id, process id and command name of the "
       "program that has it bound (the last two where they can be told).");
  for (const QueueLine& line : reading.queues) {
    text.append("nfqueue_queue_info").append(Labels(line, netns));
    text.append(",copy_mode=\"").append(CopyModeName(line.stats.copy_mode)).append("\"");
    text.append(",portid=\"").append(std::to_string(line.stats.peer_portid)).append("\"");
    // Without a known owner the two labels are left out rather than given a made-up value such as
    // pid 0.
    if (line.owner) {
      text.append(",pid=\"").append(std::to_string(line.owner->pid)).append("\"");
      text.append(",comm=\"").append(PrometheusLabel(line.owner->comm)).append("\"");
    }
    text.append("} 1\n");
  }
  return text;
}

}  // namespace nfqstat
