#pragma once

// What the set-up cases through the fake share: the calls of set-up and
// teardown as the fake logs them, and those of NewNFQueue(0, 100, 65535).

#include <string>
#include <vector>

#include "tests/support/fake_nfq.h"

namespace setuplog {

using Log = std::vector<std::string>;

/// The calls of set-up and teardown, without the receives and dispatches in between.
inline Log SetupLog(const testsupport::FakeNfq& fake) {
  return fake.Log({"nfq_open", "nfq_unbind_pf", "nfq_bind_pf", "nfq_create_queue", "nfq_set_queue_maxlen",
                   "nfq_set_mode", "nfq_fd", "nfq_set_queue_flags", "nfq_destroy_queue", "nfq_close"});
}

/// The same and the receives, where no receive thread runs: the drain of teardown.
inline Log SetupAndDrainLog(const testsupport::FakeNfq& fake) {
  return fake.Log({"nfq_open", "nfq_unbind_pf", "nfq_bind_pf", "nfq_create_queue", "nfq_set_queue_maxlen",
                   "nfq_set_mode", "nfq_fd", "nfq_set_queue_flags", "recvfrom", "nfq_destroy_queue", "nfq_close"});
}

/// The steps of NewNFQueue(0, 100, 65535), in order.
enum Step { kOpen, kUnbindInet, kUnbindInet6, kBindInet, kBindInet6, kCreate, kMaxlen, kMode, kFd };

/// Its calls from nfq_open through `last`.
inline Log Through(Step last) {
  const Log all = {
      "nfq_open h1",       "nfq_unbind_pf h1 2",    "nfq_unbind_pf h1 10",         "nfq_bind_pf h1 2",
      "nfq_bind_pf h1 10", "nfq_create_queue h1 0", "nfq_set_queue_maxlen q0 100", "nfq_set_mode q0 2 65535",
      "nfq_fd h1"};
  return {all.begin(), all.begin() + last + 1};
}

inline Log Join(Log first, const Log& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline const Log kClosed = {"nfq_close h1"};
inline const Log kDestroyedAndClosed = {"nfq_destroy_queue q0", "nfq_close h1"};

}  // namespace setuplog
