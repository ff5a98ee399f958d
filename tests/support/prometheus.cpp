/*
 * Pipes an exposition's text through a Python reader script and sorts the line-based answer into
 * families and samples, or returns just an error when the script exits non-zero.
 */
#include "tests/support/prometheus.h"

#include <sstream>

#include "tests/support/subprocess.h"

namespace testsupport {

Exposition ReadExposition(const std::string& text) {
  const Outcome read = Run({"/usr/bin/python3", NFQUEUE_SOURCE_DIR "/tests/support/prometheus_samples.py"}, text);
  Exposition exposition;
  if (read.exit_code != 0) {
    exposition.error = read.err.empty() ? "the reader failed" : read.err;
    return exposition;
  }
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    // "family NAME TYPE HELP" or "sample NAME LABELS VALUE": labels may hold spaces, the value none.
    const std::size_t name_end = line.find(' ', 7);
    if (line.starts_with("family ") && name_end != std::string::npos) {
      exposition.families[line.substr(7, name_end - 7)] = line.substr(name_end + 1);
    } else if (line.starts_with("sample ") && name_end != std::string::npos) {
      // The last space ends the labels. For `sample up {"a":"b c"} 1`, name_end is 9 and value is
      // 21, giving key `up{"a":"b c"}` and value `1`.
      const std::size_t value = line.rfind(' ');
      exposition.samples[line.substr(7, name_end - 7) + line.substr(name_end + 1, value - name_end - 1)] =
          line.substr(value + 1);
    }
  }
  return exposition;
}

}  // namespace testsupport
