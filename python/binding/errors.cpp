#include "python/binding/errors.h"

#include <cerrno>

#include "netfilter/errno_text.h"

namespace py = pybind11;

namespace nfqueue_python {

void Raise(const netfilter::Error& error) {
  if (error.code() == EALREADY) {
    PyErr_SetString(PyExc_RuntimeError, error.text().c_str());
    throw py::error_already_set();
  }
  // OSError(errno, text) itself picks the subclass that fits the errno.
  RaiseAs(PyExc_OSError, error);
}

void RaiseAs(const py::handle& type, const netfilter::Error& error) {
  // A failure without an errno (a file that is no capture) has errno None, as gzip's BadGzipFile has.
  py::object raised = py::reinterpret_steal<py::object>(
      error.code() != 0 ? PyObject_CallFunction(type.ptr(), "is", error.code(), error.text().c_str())
                        : PyObject_CallFunction(type.ptr(), "s", error.text().c_str()));
  if (!raised) {
    throw py::error_already_set();
  }
  if (error.code() == 0) {
    raised.attr("strerror") = error.text();
  }
  raised.attr("step") = error.step();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
  throw py::error_already_set();
}

void Check(const netfilter::Status& status) {
  if (!status) {
    Raise(status.error());
  }
}

netfilter::Error Failure(const std::string& step, int code, const std::string& hint) {
  std::string text = step + ": " + netfilter::ErrnoText(code);
  if (!hint.empty()) {
    text += " (" + hint + ")";
  }
  return {step, code, text};
}

}  // namespace nfqueue_python
