#pragma once

// Failures of the library as Python exceptions: OSError by errno.

#include <pybind11/pybind11.h>

#include <string>

#include "netfilter/result.h"

namespace nfqueue_python {

/// Raises `error` as the OSError subclass that fits its errno
/// (PermissionError for EPERM, FileNotFoundError for ENOENT, ...; OSError
/// with errno None for a failure without one), its message the library's
/// whole text and its attribute `step` the library's step. A second
/// verdict (EALREADY) is a mistake of the program, not of the system: it
/// raises RuntimeError with the same text.
[[noreturn]] void Raise(const netfilter::Error& error);

/// Raises `error` as the exception class `type`, an OSError subclass made
/// with (errno, text), its attribute `step` the library's step.
[[noreturn]] void RaiseAs(const pybind11::handle& type, const netfilter::Error& error);

/// Raises a failed `status`; returns on success.
void Check(const netfilter::Status& status);

/// An Error made here, worded as the library words its own: "STEP: ERRNO TEXT (HINT)".
netfilter::Error Failure(const std::string& step, int code, const std::string& hint);

}  // namespace nfqueue_python
