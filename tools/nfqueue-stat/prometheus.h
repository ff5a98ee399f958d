#pragma once

#include <string>
#include <string_view>

#include "format.h"

namespace nfqstat {

/// The reading in Prometheus' text exposition format (0.0.4): each metric
/// family's HELP and TYPE lines, then a sample per queue, labelled with the
/// queue's number (and netns="`netns`" when one is named). The kernel's
/// running totals are counters (`_total`), the packets waiting and the copy
/// range gauges; the binding's facts (the copy mode, and the netlink port
/// id, process id and command name where known) are the labels of an info
/// gauge of value 1, so that a new process on a queue starts no new series
/// of its counters. Label values are escaped as the format says; bytes that
/// are not UTF-8, and control characters other than a newline, read as
/// U+FFFD. No timestamps: the collector stamps what it reads.
std::string PrometheusText(const Reading& reading, std::string_view netns);

/// `text` as a label value between the double quotes, escaped as PrometheusText escapes them.
std::string PrometheusLabel(std::string_view text);

}  // namespace nfqstat
