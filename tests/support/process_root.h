// The platform root a test or fuzz process makes for itself: a fresh folder below /tmp, named in
// QVPLATFORM_ROOT before the platform layer is first used, and removed when the process is done.
//
// Plain functions on a caller's array: they run from load-time initialisers, before any object
// with a constructor exists.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ftw.h>
#include <unistd.h>

namespace qvtest {

// Makes /tmp/<stem>.XXXXXX, writes its path into `root` and names it in QVPLATFORM_ROOT; a
// process that cannot make it ends with status 2.
template <std::size_t N>
void makeProcessRoot(const char* stem, char (&root)[N]) {
    char path[N];
    if (std::snprintf(path, N, "/tmp/%s.XXXXXX", stem) >= static_cast<int>(N) || ::mkdtemp(path) == nullptr) {
        std::perror("mkdtemp");
        std::_Exit(2);
    }
    std::strcpy(root, path);
    ::setenv("QVPLATFORM_ROOT", root, 1);
}

// Removes the folder and everything below it, without following symbolic links.
inline void removeProcessRoot(const char* root) {
    auto removeEntry = [](const char* path, const struct stat*, int, struct FTW*) {
        ::remove(path);
        return 0;
    };
    ::nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace qvtest
