// What the client reads of the test hooks (test_hooks.h).
#pragma once

#include <string>

namespace client::test_hooks {

// The roots file set by SetSystemRootsForTesting; empty when none.
std::string SystemRootsForTesting();

}  // namespace client::test_hooks
