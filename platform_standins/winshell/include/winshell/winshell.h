#pragma once

// Linux stand-ins for the Windows shell and kernel services that basekit uses:
// known folders, the current directory, the temporary folder, the executable's path,
// file existence, wide-to-UTF-8 conversion, thread naming and thread priority.
// Each call keeps the shape of the Windows call it replaces, so that basekit's own
// code (fallbacks, buffer growth, separators) stays the same on every system.

#include <cstddef>
#include <string>

namespace tq::winshell {

enum class KnownFolder {
    LocalAppData,   // $XDG_DATA_HOME, else ~/.local/share
    RoamingAppData, // $XDG_CONFIG_HOME, else ~/.config
    ProgramData,    // first entry of $XDG_DATA_DIRS, else /usr/local/share
    Documents,      // $XDG_DOCUMENTS_DIR, else XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
    Cache,          // $XDG_CACHE_HOME, else ~/.cache
};

// The user's home folder: $HOME when absolute, else the password database entry;
// false when neither gives one.
bool getHomeFolder(std::string& path);

// Like SHGetKnownFolderPath: true with the folder (no trailing "/") when it can be
// named. Relative XDG values are ignored, as the XDG rules ask.
bool getKnownFolderPath(KnownFolder folder, std::string& path);

// Like GetCurrentDirectory.
bool getCurrentDirectory(std::string& path);

// Like GetTempPath: $TMPDIR when absolute, else "/tmp". Unlike Windows the result
// need not end in a separator.
std::string getTempPath();

// Like GetModuleFileName for the running executable (/proc/self/exe): copies at most
// size bytes (no terminating NUL) and returns the number copied, which equals size
// when the path was cut; 0 on failure.
std::size_t getModuleFileName(char* buffer, std::size_t size);

// Like PathFileExists: true when something (file, folder, ...) exists at path.
bool pathFileExists(std::string const& path);

// Like WideCharToMultiByte(CP_UTF8, 0, ...) over length units of text. On Linux
// wchar_t holds UTF-32 code points; values that are not Unicode scalar values
// (surrogates, above U+10FFFF) become U+FFFD, as Windows does with lone surrogates.
// outSize 0: returns the bytes needed. Otherwise returns the bytes written, or 0 when
// they do not fit (nothing useful is written then). length 0 fails (returns 0).
std::size_t wideCharToMultiByte(wchar_t const* text, std::size_t length, char* out, std::size_t outSize);

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence.
std::string truncateUtf8(std::string const& text, std::size_t maxBytes);

// Names the calling thread. Linux keeps 15 bytes of a thread name: longer names are
// cut at a UTF-8 boundary. False when the system refused.
bool setCurrentThreadName(std::string const& name);

// Like SetThreadPriority on the calling thread with a Windows priority level
// (-15 idle, -2, -1, 0, 1, 2, 15 time-critical), mapped to the thread's nice value
// (19, 10, 5, 0, -5, -10, -20). False for another level or when the system refused
// (raising priority needs CAP_SYS_NICE or a matching RLIMIT_NICE).
bool setCurrentThreadPriority(int windowsPriority);

} // namespace tq::winshell
