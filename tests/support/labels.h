#pragma once

namespace testsupport {

/// Notes that the running case needs root and a network namespace of its
/// own. Under ctest (which tells a case its labels in NFQUEUE_TEST_LABELS)
/// a case labelled otherwise fails here, root or not; one labelled kernel
/// that never comes here fails when it ends. Gives whether the labels allow it.
bool NeedsKernel();

}  // namespace testsupport
