#pragma once

#include <functional>
#include <optional>
#include <string>

#include "netfilter/core/failure.h"
#include "netfilter/options.h"

namespace netfilter::detail {

/// Why `options` name no one network namespace, for `step` ("open queue 3"):
/// both Options::netns and Options::netns_fd. Empty when they name one at
/// most (NetworkNamespace::Of).
std::optional<Fault> NamedTwice(const std::string& step, const Options& options);

/// Why `where` cannot be a network namespace, for `step`: a name that would
/// leave /run/netns. Empty when it can.
std::optional<Fault> UnsoundNamespace(const std::string& step, const NetworkNamespace& where);

/// Runs `work` in `where`: on the calling thread for its own, else on a
/// thread of its own that enters it first, and waits for it. Gives why the
/// namespace could not be entered (and `work` did not run), naming `step`
/// and the namespace; empty once `work` has run.
std::optional<Fault> RunInNamespace(const std::string& step, const NetworkNamespace& where,
                                    const std::function<void()>& work);

/// How errors name `where` (Fault::where): its name, made printable, or
/// "at descriptor N"; empty for the calling thread's own.
std::string NamespaceName(const NetworkNamespace& where);

}  // namespace netfilter::detail
