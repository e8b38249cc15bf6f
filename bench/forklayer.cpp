// The platform layer as a module that qvbench_fork loads with dlopen() after it has registered its
// fork handlers, as a plugin host loads a library: the layer's own fork handlers are registered at
// the load, after the program's (see bench/fork.cpp). The exports below are the only calls the
// program makes into the layer; each makes or closes descriptors through it.
#include "platform/win32/win32.h"

#define QVBENCH_EXPORT extern "C" __attribute__((visibility("default")))

// Opens (creating it when missing) the file at the layer's path `path`; null on failure.
QVBENCH_EXPORT void* qvbench_openFile(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// Creates (or opens) the named semaphore `name`, count 1 of 1; null on failure.
QVBENCH_EXPORT void* qvbench_openSemaphore(const char* name) {
    return CreateSemaphoreA(nullptr, 1, 1, name);
}

// Closes a handle of the two above; 0 on failure.
QVBENCH_EXPORT int qvbench_close(void* handle) {
    return CloseHandle(handle) ? 1 : 0;
}
