#pragma once

#include <string>

#include "netfilter/export.h"

namespace netfilter {

/// Renders an errno value the way every message of this library shows it:
/// 0 reads "<nil>", a value the C library can describe reads as that
/// description with a lower-case first letter ("operation not permitted"),
/// and any other value reads "errno " and its decimal number.
NETFILTER_API std::string ErrnoText(int err);

}  // namespace netfilter
