// Platform layer internals: the state of a process or thread as /proc gives it.
#pragma once

namespace qvplatform {

// The state letter ('R', 'S', 'D', 'Z', 'X', ...) in the stat file at `statPath`
// ("/proc/<id>/stat" or "/proc/self/task/<id>/stat"), read with system calls only: a stdio stream
// would wait, as it is made and closed, for the lock of glibc's list of streams, which the
// application may hold for as long as it likes. 0 when it cannot be read, with errno set (ENOENT
// for a process or thread that is gone).
char procState(const char* statPath) noexcept;

}  // namespace qvplatform
