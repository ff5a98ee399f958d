#pragma once

#include <map>
#include <string>

namespace testsupport {

/// The settings of one section of a systemd unit file, in order; a key set
/// twice has two values.
std::multimap<std::string, std::string> UnitSection(const std::string& path, const std::string& section);

/// The one value of `key`, or a failure.
std::string Only(const std::multimap<std::string, std::string>& settings, const std::string& key);

/// Whether systemd-analyze is there to ask.
bool HaveSystemdAnalyze();

}  // namespace testsupport
