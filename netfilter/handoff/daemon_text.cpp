#include "netfilter/handoff/daemon_text.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "netfilter/errno_text.h"

namespace netfilter::detail {
namespace {

/// A failed step as the daemon tells it: its name, what comes between it and the errno text.
struct DaemonText {
  std::string_view step;
  std::string_view separator;
};

/// The message: `text`'s name and separator, the errno text, a newline; its Error's step is the name.
Error Told(const DaemonText& text, int code) {
  std::string message(text.step);
  message.append(text.separator).append(ErrnoText(code)).append("\n");
  return {std::string(text.step), code, std::move(message)};
}

constexpr std::size_t kSteps = static_cast<std::size_t>(Step::kReceiveBuffer) + 1;

// In Step's order; part of the daemon's fixed output.
constexpr std::array<DaemonText, kSteps> kStepTexts{{
    {"Error opening NFQueue handle", ": "},
    {"Error unbinding existing NFQ handler from AF_INET protocol family", ": "},
    {"Error unbinding existing NFQ handler from AF_INET6 protocol family", ": "},
    {"Error binding to AF_INET protocol family", ": "},
    {"Error binding to AF_INET6 protocol family", ": "},
    {"Error binding to queue", ": "},
    {"Unable to set max packets in queue", ": "},
    {"Unable to set packets copy mode", ": "},
    {"Unable to get queue file-descriptor", ". "},
    {"Unable to set up queue", ": "},
    {"Unable to set up queue", ": "},
}};

constexpr DaemonText kStartFailed{"Unable to start receive loop", ": "};

}  // namespace

Error DaemonStepFailed(Step step, int code) { return Told(kStepTexts.at(static_cast<std::size_t>(step)), code); }

Error StartFailed(int code) { return Told(kStartFailed, code); }

void ReportLoopEnded(int code) {
  (void)std::fprintf(stderr, "Terminating, unable to receive packet due to errno=%d\n", code);
}

}  // namespace netfilter::detail
