// Helper process of the file-lock tests: locks a file of the test's root and reports on its
// standard output.
//
//   hold PATH exclusive|shared    lock the whole file (waiting), print "locked", wait to be killed
//   try PATH                      try the exclusive whole-file lock at once, print "lock <error>"
#include "platform/win32/win32.h"

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string command = argv[1];
    HANDLE file = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        say("open-failed " + std::to_string(GetLastError()));
        return 2;
    }
    OVERLAPPED ov{};
    if (command == "hold" && argc > 3) {
        const DWORD flags = std::string(argv[3]) == "exclusive" ? LOCKFILE_EXCLUSIVE_LOCK : 0;
        if (!LockFileEx(file, flags, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &ov)) {
            say("lock-failed " + std::to_string(GetLastError()));
            return 2;
        }
        say("locked");
        for (;;) {
            ::pause();
        }
    }
    if (command == "try") {
        const BOOL ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu,
                                   0xFFFFFFFFu, &ov);
        say("lock " + std::to_string(ok ? 0 : GetLastError()));
        return 0;
    }
    return 2;
}
