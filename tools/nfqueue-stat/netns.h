#pragma once

#include <string>
#include <string_view>

namespace nfqstat {

/// Whether `name` names an entry of /run/netns itself: not empty, no '/',
/// neither "." nor "..".
bool IsNetnsName(std::string_view name);

/// Moves the calling thread into the network namespace /run/netns/`name`
/// (`name` as IsNetnsName allows). Gives an empty string, or why it could not.
std::string EnterNetns(const std::string& name);

}  // namespace nfqstat
