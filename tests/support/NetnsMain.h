// The start of a test main whose suite must never reach the host's network: the whole process
// moves into a network namespace of its own (loopback only) before anything else runs.
#pragma once

namespace tqtest {

// Moves the calling process into a new network namespace and brings its loopback up. Call it
// before any thread exists, so that every later thread starts in the namespace too. Needs root
// (CAP_SYS_ADMIN); false, after saying why on stderr, when it cannot.
bool enterPrivateNetworkNamespace();

// The first step of such a main(): enters the private namespace unless GoogleTest is only asked
// to list the tests (which runs nothing and needs no namespace). False, after naming `suite`
// ("the dialog tests") on stderr, when it cannot; main() then returns 1.
bool enterTestNetworkNamespace(int argc, char** argv, char const* suite);

} // namespace tqtest
