// What this process holds, as the system lists it, for tests and helper processes that check
// that threads and files come and go.
#pragma once

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace qvtest {

// The entries of a folder of /proc/self, its own "." and ".." left out.
inline int procEntries(const char* path) {
    int count = 0;
    if (DIR* folder = ::opendir(path)) {
        while (dirent* entry = ::readdir(folder)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(folder);
    }
    return count;
}

// The threads of this process.
inline int threadCount() {
    return procEntries("/proc/self/task");
}

// The files this process has open (the descriptor of the listing itself left out).
inline int openFileCount() {
    return procEntries("/proc/self/fd") - 1;
}

// Whether thread `thread` of process `process` sleeps (waits for something: a lock, a read, a
// write), as its state in /proc says. Reads with system calls only, so that a thread that holds
// stdio locks can ask it.
inline bool threadSleeps(pid_t process, pid_t thread) {
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(process), static_cast<int>(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    // "<id> (<name>) <state> ...": the name may hold anything, the state follows its last ')'.
    const char* nameEnd = std::strrchr(text, ')');
    return nameEnd != nullptr && nameEnd[1] == ' ' && nameEnd[2] == 'S';
}

}  // namespace qvtest
