#pragma once

// The library's enums and plain records as Python types.

#include <pybind11/pybind11.h>

namespace nfqueue_python {

/// Defines Hook, CopyMode, ReleaseVerdict, Verdict, RejectWith and ConntrackState in `module`.
void DefineEnums(pybind11::module_& module);

/// Defines VlanTag, Conntrack, ConntrackTuple, parse_conntrack, ReceiveStats and KernelQueueStats in `module`.
void DefineRecords(pybind11::module_& module);

}  // namespace nfqueue_python
