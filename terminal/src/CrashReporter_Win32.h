#pragma once
// The crash reporter of the Windows build (BugTrap).

// Installs the reporter for structured exceptions and std::terminate, with the support
// address given at build time (TOLLVIK_SUPPORT_EMAIL) and a report server on this machine.
void installCrashReporter();
