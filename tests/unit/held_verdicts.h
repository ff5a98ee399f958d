#pragma once

// What the cases of held verdicts share: a queue bound through the fake, and
// the fake.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"

namespace heldtest {

/// A queue bound through the fake, and the fake.
struct World {
  World() {
    auto opened = netfilter::Queue::Open(0);
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) {
      queue.emplace(std::move(opened).value());
    }
  }

  /// Delivers one datagram per id, ids from 1 to `count`.
  void Deliver(std::uint32_t count) {
    for (std::uint32_t id = 1; id <= count; ++id) {
      testsupport::FakeMessage message;
      message.id = id;
      message.payload = testsupport::kIpv4;
      fake.Deliver(testsupport::Encode(message));
    }
  }

  /// The next packet, by TryReceive, as a per-packet loop takes it.
  netfilter::Packet Next() {
    auto got = queue->TryReceive();
    if (!got || !*got) {
      // gtest reports it as this case's failure.
      throw std::runtime_error(got ? "nothing there" : got.error().text());
    }
    return std::move(**got);
  }

  testsupport::FakeNfq fake;
  std::optional<netfilter::Queue> queue;
};

}  // namespace heldtest
