// Test-only hooks of the client area. Production code never calls these; the
// client tests use them to stand in for parts of the machine that a test
// cannot change.
//
// Thread-safety: set a hook before the clients that should see it are made;
// a client reads the hooks once, when it is constructed.
#pragma once

#include <string>

namespace client::test_hooks {

// HTTP clients constructed from now on take the PEM file `path` as the
// system's trusted roots (used when no root certificate file of their own can
// be read). The empty text restores the system's real roots.
void SetSystemRootsForTesting(std::string path);

}  // namespace client::test_hooks
