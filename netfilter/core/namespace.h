#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "netfilter/options.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// Why the network namespace `options` name cannot be one, for `step`
/// ("open queue 3"): both a name and a descriptor, or a name that would
/// leave /run/netns. Empty when it can (or none is named).
std::optional<Error> UnsoundNamespace(const std::string& step, const Options& options);

/// Runs `work` in the network namespace `options` name: on the calling
/// thread when they name none, else on a thread of its own that enters the
/// namespace first, and waits for it. Gives why the namespace could not be
/// entered (and `work` did not run), as an Error naming `step` and the
/// namespace; empty once `work` has run.
std::optional<Error> RunInNamespace(const std::string& step, const Options& options, const std::function<void()>& work);

/// `failed`, its step said to be in the namespace `options` name, if they name one.
Error InNamespace(Error failed, const Options& options);

}  // namespace netfilter::detail
