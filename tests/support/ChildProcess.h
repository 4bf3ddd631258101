#pragma once

#include <chrono>
#include <string>

namespace tqtest {

// Reads the first line a child process writes to `fd` (without the newline), waiting at
// most `timeout`. False when the child ended, the read failed or time ran out; `line`
// then holds what arrived.
bool readFirstLine(int fd, std::chrono::steady_clock::duration timeout, std::string& line);

} // namespace tqtest
