#pragma once

#include "netfilter/core/binding.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// The daemon's message for its set-up `step`, failed with errno `code`:
/// the step's fixed text, the errno text (ErrnoText) and a newline, byte
/// for byte as the daemon has always written it.
Error DaemonStepFailed(Step step, int code);

/// The daemon's message for a receive thread that could not start, with `code`.
Error StartFailed(int code);

/// Writes the daemon's notice that a queue's receive loop ended with errno
/// `code` to standard error.
void ReportLoopEnded(int code);

}  // namespace netfilter::detail
