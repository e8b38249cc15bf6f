// What this process holds, as the system lists it, for tests and helper processes that check
// that threads and files come and go.
#pragma once

#include <dirent.h>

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

}  // namespace qvtest
