// A stand-in's read of a whole text file, with system calls only. glibc's stdio streams wait, as
// they are made and closed, for the lock of the list of streams, which an application may hold for
// as long as it likes (a fflush(NULL) that waits for a stream's lock or for a full pipe); the
// software these libraries stand in for never waits for it.
#pragma once

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace qvstandin {

// The whole text of the file at `path`; empty when it cannot be read.
inline std::string readFileText(const std::string& path) {
    std::string text;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace qvstandin
