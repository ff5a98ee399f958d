#pragma once

#include <cstdint>
#include <string>

namespace netfilter::detail {

/// The name of interface `index` in the network namespace socket `fd` was
/// made in, as it is now; empty, with errno set, where none has that index.
std::string NameInNamespace(int fd, std::uint32_t index);

}  // namespace netfilter::detail
