#pragma once

// A queue's options as the keyword arguments of Queue() and Queue.open_range().

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "netfilter/options.h"

namespace nfqueue_python {

/// The keyword arguments, one per field of netfilter::Options, in the order
/// OptionsOf takes them, with the same defaults.
#define NFQUEUE_OPTION_ARGS                                                                                            \
  pybind11::kw_only(),                                                                                                 \
      pybind11::arg("queue_length") = 1024U, pybind11::arg("copy_mode") = netfilter::CopyMode::kPacket,                \
      pybind11::arg("copy_range") = 0xFFFFU, pybind11::arg("fail_open") = false, pybind11::arg("gso") = false,         \
      pybind11::arg("conntrack") = false, pybind11::arg("uid_gid") = false, pybind11::arg("security_context") = false, \
      pybind11::arg("receive_buffer") = 0, pybind11::arg("release_verdict") = netfilter::ReleaseVerdict::kDrop,        \
      pybind11::arg("report_overflow") = false, pybind11::arg("netns") = pybind11::none(),                             \
      pybind11::arg("netns_fd") = pybind11::none(), pybind11::arg("spin") = true

/// The Options that the keyword arguments name. `netns` is a name of `ip
/// netns` or None; `netns_fd` a descriptor, anything with fileno(), or None.
netfilter::Options OptionsOf(std::uint32_t queue_length, netfilter::CopyMode copy_mode, std::uint32_t copy_range,
                             bool fail_open, bool gso, bool conntrack, bool uid_gid, bool security_context,
                             int receive_buffer, netfilter::ReleaseVerdict release_verdict, bool report_overflow,
                             const std::optional<std::string>& netns, const pybind11::object& netns_fd, bool spin);

/// What the keyword arguments mean, for the docstrings of Queue() and Queue.open_range().
extern const char* const kOptionsDoc;

}  // namespace nfqueue_python
