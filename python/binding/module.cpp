// The extension module nfqueue._nfqueue: the library's pull queue for Python.
// The package nfqueue (python/nfqueue/) re-exports it with asyncio and the
// compatibility API beside it.

#include <pybind11/pybind11.h>

#include "python/binding/packet.h"
#include "python/binding/queue.h"
#include "python/binding/values.h"

PYBIND11_MODULE(_nfqueue, module) {
  module.doc() = "The netfilter library's Queue and Packet for Python; import nfqueue, not this.";
  // The types are nfqueue's, as help() and repr() name them: pybind11 names
  // each after the module it is defined in.
  const pybind11::object own_name = module.attr("__name__");
  module.attr("__name__") = "nfqueue";
  // First: the options' defaults and the records' fields are of these types.
  nfqueue_python::DefineEnums(module);
  nfqueue_python::DefineRecords(module);
  nfqueue_python::DefinePacket(module);
  nfqueue_python::DefineQueue(module);
  module.attr("__name__") = own_name;
}
