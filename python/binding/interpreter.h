#pragma once

// What the binding asks of the interpreter beyond pybind11.

#include <pybind11/pybind11.h>

namespace nfqueue_python {

/// Whether the interpreter is shutting down: the lock can then not be given back.
inline bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace nfqueue_python
