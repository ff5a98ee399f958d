// Linked with the daemon's own main.cpp into nfqueue-parking: the daemon
// with every waiting thread parking at once instead of spinning first, so
// that the end-to-end benchmark can measure both in one run.

#include "netfilter/core/spinner.h"

namespace {

// Before main, so before any queue asks for the process's spin slots.
[[maybe_unused]] const bool kParksAtOnce = netfilter::detail::Spinner::Slots::LimitProcess(0);

}  // namespace
