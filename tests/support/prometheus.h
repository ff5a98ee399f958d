#pragma once

#include <map>
#include <string>

namespace testsupport {

/// A Prometheus text exposition as tests/support/prometheus_samples.py
/// reads it, with Debian's /usr/bin/python3 and prometheus_client's parser.
struct Exposition {
  /// Empty when the text is well-formed; else why not, as the reader says.
  std::string error;
  /// Each family's "TYPE HELP", by its name (a counter's without _total).
  std::map<std::string, std::string> families;
  /// Each sample's value, by its name and its labels as sorted JSON:
  /// `nfqueue_waiting_packets{"queue":"0"}`.
  std::map<std::string, std::string> samples;
};

Exposition ReadExposition(const std::string& text);

}  // namespace testsupport
