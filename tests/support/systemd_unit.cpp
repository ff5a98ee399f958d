/*
 * Reads settings out of systemd unit files for tests and tells whether systemd-analyze can be run.
 * UnitSection turns one section into a multimap, from which Only then picks the value of a key.
 * Both report trouble as non-fatal gtest failures and still return.
 */
#include "tests/support/systemd_unit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/subprocess.h"

namespace testsupport {

std::multimap<std::string, std::string> UnitSection(const std::string& path, const std::string& section) {
  std::ifstream unit(path);
  EXPECT_TRUE(unit.is_open()) << path;
  std::multimap<std::string, std::string> settings;
  std::string line;
  std::string current;
  while (std::getline(unit, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line[0] == '[') {
      current = line;
      continue;
    }
    const auto equals = line.find('=');
    // Only the first '=' splits: "A=b=c" gives key "A" and value "b=c".
    if (current == "[" + section + "]" && equals != std::string::npos) {
      settings.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return settings;
}

std::string Only(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  EXPECT_EQ(settings.count(key), 1U) << key;
  const auto found = settings.find(key);
  return found == settings.end() ? "" : found->second;
}

bool HaveSystemdAnalyze() { return Run({"systemd-analyze", "--version"}).exit_code == 0; }

}  // namespace testsupport
