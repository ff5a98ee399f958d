// Every way queue set-up can fail, through the real daemon with the fault
// shim preloaded: the message it prints, its exit status, and the library calls
// it made, clean-up included, in order.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/support/netns.h"
#include "tests/support/row_name.h"
#include "tests/support/subprocess.h"

namespace {

using Calls = std::vector<std::string>;

/// The calls of one queue's set-up, in the order they are made.
enum Call { kOpen, kUnbindInet, kUnbindInet6, kBindInet, kBindInet6, kCreate, kMaxlen, kMode, kFd, kEventfd, kThread };

/// Handle names as the shim logs them: the n-th nfq_open gives "h<n>".
std::string Handle(int queue) { return "h" + std::to_string(queue + 1); }
std::string Queue(int queue) { return "q" + std::to_string(queue); }

/// The set-up calls of queue `queue` (opened as the queue-th of the daemon's
/// queues, from 0), from nfq_open through `last`.
Calls Through(int queue, Call last) {
  const std::string h = Handle(queue);
  const std::string q = Queue(queue);
  const Calls all = {
      "nfq_open " + h,
      "nfq_unbind_pf " + h + " 2",
      "nfq_unbind_pf " + h + " 10",
      "nfq_bind_pf " + h + " 2",
      "nfq_bind_pf " + h + " 10",
      "nfq_create_queue " + h + " " + std::to_string(queue),
      "nfq_set_queue_maxlen " + q + " 100",
      "nfq_set_mode " + q + " 2 65535",
      "nfq_fd " + h,
      "eventfd",
      "pthread_create",
  };
  return {all.begin(), all.begin() + last + 1};
}

/// Clean-up of a queue with only its library handle.
Calls Closed(int queue) { return {"nfq_close " + Handle(queue)}; }
/// Clean-up of a queue with both handles: the queue handle goes first.
Calls DestroyedAndClosed(int queue) { return {"nfq_destroy_queue " + Queue(queue), "nfq_close " + Handle(queue)}; }

Calls Join(const std::vector<Calls>& parts) {
  Calls joined;
  for (const auto& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

/// A whole start: three queues, then the three workers' threads.
Calls AllQueuesUp() {
  return Join({Through(0, kThread),
               Through(1, kThread),
               Through(2, kThread),
               {"pthread_create", "pthread_create", "pthread_create"}});
}

/// What the daemon shows after a start that succeeds, given "ready\n".
const std::string kEchoed = "ready\nEOF\n";

/// One way set-up fails, and what the daemon then shows.
struct FailureCase {
  std::string name;
  std::string fault;  ///< for the shim: "function:nth:mode:errno"
  std::string want_out;
  Calls want_calls;
  std::string want_err;  ///< the whole of standard error
};

// "fail": the call reports failure with errno as given; "errno": it succeeds
// but leaves errno set, which fails every step but the copy mode's.
const FailureCase kCases[] = {
    {"OpenFails", "nfq_open:1:fail:1", "Error opening NFQueue handle: operation not permitted\n\n", Through(0, kOpen),
     ""},
    // The handle it gave is real, so it is closed.
    {"OpenLeavesErrno", "nfq_open:1:errno:12", "Error opening NFQueue handle: cannot allocate memory\n\n",
     Join({Through(0, kOpen), Closed(0)}), ""},
    {"UnbindInetFails", "nfq_unbind_pf:1:fail:1",
     "Error unbinding existing NFQ handler from AF_INET protocol family: operation not permitted\n\n",
     Join({Through(0, kUnbindInet), Closed(0)}), ""},
    {"UnbindInetLeavesErrno", "nfq_unbind_pf:1:errno:22",
     "Error unbinding existing NFQ handler from AF_INET protocol family: invalid argument\n\n",
     Join({Through(0, kUnbindInet), Closed(0)}), ""},
    {"UnbindInet6Fails", "nfq_unbind_pf:2:fail:1",
     "Error unbinding existing NFQ handler from AF_INET6 protocol family: operation not permitted\n\n",
     Join({Through(0, kUnbindInet6), Closed(0)}), ""},
    {"UnbindInet6LeavesErrno", "nfq_unbind_pf:2:errno:97",
     "Error unbinding existing NFQ handler from AF_INET6 protocol family: address family not supported by "
     "protocol\n\n",
     Join({Through(0, kUnbindInet6), Closed(0)}), ""},
    {"BindInetFails", "nfq_bind_pf:1:fail:16", "Error binding to AF_INET protocol family: device or resource busy\n\n",
     Join({Through(0, kBindInet), Closed(0)}), ""},
    {"BindInetLeavesErrno", "nfq_bind_pf:1:errno:1",
     "Error binding to AF_INET protocol family: operation not permitted\n\n", Join({Through(0, kBindInet), Closed(0)}),
     ""},
    // A negative result fails the step on its own; errno 0 reads "<nil>".
    {"BindInet6FailsWithoutErrno", "nfq_bind_pf:2:fail:0", "Error binding to AF_INET6 protocol family: <nil>\n\n",
     Join({Through(0, kBindInet6), Closed(0)}), ""},
    {"BindInet6LeavesErrno", "nfq_bind_pf:2:errno:12",
     "Error binding to AF_INET6 protocol family: cannot allocate memory\n\n", Join({Through(0, kBindInet6), Closed(0)}),
     ""},
    {"CreateQueueFails", "nfq_create_queue:1:fail:1", "Error binding to queue: operation not permitted\n\n",
     Join({Through(0, kCreate), Closed(0)}), ""},
    // The queue handle it gave is real, so it is destroyed before the library handle closes.
    {"CreateQueueLeavesErrno", "nfq_create_queue:1:errno:22", "Error binding to queue: invalid argument\n\n",
     Join({Through(0, kCreate), DestroyedAndClosed(0)}), ""},
    {"MaxlenFails", "nfq_set_queue_maxlen:1:fail:12", "Unable to set max packets in queue: cannot allocate memory\n\n",
     Join({Through(0, kMaxlen), DestroyedAndClosed(0)}), ""},
    {"MaxlenLeavesErrno", "nfq_set_queue_maxlen:1:errno:22", "Unable to set max packets in queue: invalid argument\n\n",
     Join({Through(0, kMaxlen), DestroyedAndClosed(0)}), ""},
    {"ModeFails", "nfq_set_mode:1:fail:22", "Unable to set packets copy mode: invalid argument\n\n",
     Join({Through(0, kMode), DestroyedAndClosed(0)}), ""},
    {"ModeFailsWithoutErrno", "nfq_set_mode:1:fail:0", "Unable to set packets copy mode: <nil>\n\n",
     Join({Through(0, kMode), DestroyedAndClosed(0)}), ""},
    // The copy mode step is decided by its result alone.
    {"ModeLeavesErrnoYetSucceeds", "nfq_set_mode:1:errno:22", kEchoed, AllQueuesUp(), ""},
    {"FdFails", "nfq_fd:1:fail:9", "Unable to get queue file-descriptor. bad file descriptor\n\n",
     Join({Through(0, kFd), DestroyedAndClosed(0)}), ""},
    {"FdLeavesErrno", "nfq_fd:1:errno:24", "Unable to get queue file-descriptor. too many open files\n\n",
     Join({Through(0, kFd), DestroyedAndClosed(0)}), ""},
    // The descriptor step is decided by errno alone; the bad descriptor then ends queue 0's receive loop.
    {"FdNegativeWithoutErrnoSucceeds", "nfq_fd:1:fail:0", kEchoed, AllQueuesUp(),
     "Terminating, unable to receive packet due to errno=9\n"},
    {"StopSignalFails", "eventfd:1:fail:24", "Unable to start receive loop: too many open files\n\n",
     Join({Through(0, kEventfd), DestroyedAndClosed(0)}), ""},
    {"ReceiveThreadFails", "pthread_create:1:fail:11",
     "Unable to start receive loop: resource temporarily unavailable\n\n",
     Join({Through(0, kThread), DestroyedAndClosed(0)}), ""},
    // All three queues are up; the first worker cannot start. What runs stays as it is until the process ends.
    {"WorkerThreadFails", "pthread_create:4:fail:11",
     "Unable to start packet worker: resource temporarily unavailable\n\n",
     Join({Through(0, kThread), Through(1, kThread), Through(2, kThread), {"pthread_create"}}), ""},
    // Queue 0 stays as it is, running, until the process ends.
    {"SecondQueueFails", "nfq_create_queue:2:fail:1", "Error binding to queue: operation not permitted\n\n",
     Join({Through(0, kThread), Through(1, kCreate), Closed(1)}), ""},
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

/// Runs in a network namespace of its own, with a fresh call log for the shim.
class SetupFailureTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUpInNamespace() override {
    // In an AddressSanitizer build the preloaded shim comes before the
    // sanitizer's runtime, which it refuses unless told this is meant.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    ASSERT_EQ(setenv("ASAN_OPTIONS", options.c_str(), 1), 0);
    char path[] = "/tmp/nfq_shim_log.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_path_ = path;
  }
  void TearDown() override {
    if (!log_path_.empty()) {
      unlink(log_path_.c_str());
    }
  }

  /// The calls the shim logged, in order.
  [[nodiscard]] Calls LoggedCalls() const {
    std::ifstream log(log_path_);
    Calls calls;
    for (std::string line; std::getline(log, line);) {
      calls.push_back(line);
    }
    return calls;
  }

  std::string log_path_;
};

TEST_P(SetupFailureTest, PrintsStepMessageCleansUpAndExits1) {
  const FailureCase& c = GetParam();
  testsupport::Child daemon({NFQUEUE_BINARY},
                            {"LD_PRELOAD=" NFQ_SHIM, "NFQ_SHIM_LOG=" + log_path_, "NFQ_SHIM_FAULT=" + c.fault});
  daemon.Write("ready\n");
  if (!c.want_err.empty()) {
    // Written by a receive thread: wait for it before the input ends the process.
    EXPECT_TRUE(daemon.WaitForError(c.want_err, std::chrono::seconds(10)));
  }
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait();
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, c.want_out);
  EXPECT_EQ(outcome.err, c.want_err);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(LoggedCalls(), c.want_calls);
}

INSTANTIATE_TEST_SUITE_P(Steps, SetupFailureTest, ::testing::ValuesIn(kCases), testsupport::RowName());

}  // namespace
