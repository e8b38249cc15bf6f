// What the helper processes of the platform tests share: a line said on standard output at once,
// and the wait of a helper that holds something until the test kills it.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace qvtest {

// Prints `line` and a newline and flushes standard output, so that the test reads it at once.
inline void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Sleeps until a signal ends the process (the test kills it).
[[noreturn]] inline void waitToBeKilled() {
    for (;;) {
        ::pause();
    }
}

}  // namespace qvtest
