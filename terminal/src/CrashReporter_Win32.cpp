// Windows build only (see terminal/CMakeLists.txt).
#include "CrashReporter_Win32.h"

#include <exception>

#include <BugTrap.h>

namespace {

// Set when the program is packaged; no address is built in.
constexpr char kSupportEmail[] = TOLLVIK_SUPPORT_EMAIL;
constexpr char kSupportHost[] = "localhost";
constexpr short kSupportPort = 9999;
constexpr unsigned kReportFlags = 0x115;

} // namespace

void installCrashReporter()
{
    // The reporter reports nothing back; start-up goes on whatever it does.
    BT_InstallSehFilter();
    std::set_terminate(BT_CallCppFilter);
    BT_SetSupportEMail(kSupportEmail);
    BT_SetFlags(kReportFlags);
    BT_SetSupportServer(kSupportHost, kSupportPort);
}
