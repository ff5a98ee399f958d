// Fuzzes the conntrack view: netfilter::ParseConntrack (libnetfilter_conntrack
// underneath) on hostile NFQA_CT attribute bytes. The bytes lie in a heap
// block of exactly their size, so a read past them is caught by ASan. Beyond
// that the fuzzer aborts unless a parsed entry
//   - has an original tuple with an IPv4 or IPv6 source (else nothing is parsed);
//   - has addresses of 0, 4 or 16 bytes whose text is empty exactly for none;
//   - has its labels ascending and unique;
//   - has the state the info byte asks for, where that is a known state.
//
// Input: one byte for the conntrack info (0xFF: none sent), one whose bit 0
// says IPv6, then the attribute bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "netfilter/conntrack.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  (void)std::fprintf(stderr, "conntrack_fuzz: %s\n", what);
  std::abort();
}

void CheckAddress(const netfilter::ConntrackAddress& address) {
  const std::size_t size = address.view().size();
  if ((address.version == 4 && size != 4) || (address.version == 6 && size != 16) ||
      (address.version != 4 && address.version != 6 && (address.version != 0 || size != 0))) {
    Fail("an address whose length is not its version's");
  }
  if (address.text().empty() != (size == 0)) {
    Fail("an address whose text does not say what it holds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::optional<std::uint32_t> info = data[0] == 0xFF ? std::nullopt : std::optional<std::uint32_t>(data[0]);
  const std::uint16_t hw_protocol = (data[1] & 1U) != 0 ? 0x86DD : 0x0800;
  const std::size_t length = size - 2;
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length]);
  std::copy(data + 2, data + size, copy.get());

  const auto entry = netfilter::ParseConntrack({copy.get(), length}, info, hw_protocol);
  if (!entry) {
    return 0;
  }
  if (entry->original.source.version != 4 && entry->original.source.version != 6) {
    Fail("an entry without an original source");
  }
  for (const auto* tuple : {&entry->original, &entry->reply}) {
    CheckAddress(tuple->source);
    CheckAddress(tuple->destination);
  }
  for (std::size_t i = 1; i < entry->labels.size(); ++i) {
    if (entry->labels[i] <= entry->labels[i - 1]) {
      Fail("labels not ascending");
    }
  }
  const bool known = info && (*info <= 4 || *info == 7);
  if (entry->state.has_value() != known || (known && static_cast<std::uint32_t>(*entry->state) != *info)) {
    Fail("a state that is not the info's");
  }
  return 0;
}
