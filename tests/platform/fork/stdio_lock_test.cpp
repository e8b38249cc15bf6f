// The layer's steps for fork() (making or closing a descriptor and its record) never wait for a
// lock that the application can hold for as long as it likes: glibc's fflush(NULL) holds the lock
// of its list of streams while it waits for a stream's lock.
#include "platform/win32/win32.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"
#include "tests/support/qvtest.h"
#include "tests/support/within.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every kind of descriptor the layer records, made and closed: a locked file with a mapping and a
// view, a named semaphore, a pipe instance with a connected client, a process handle. Gives the
// first failure, or "ok".
std::string makeAndCloseEveryKind() {
    HANDLE file = CreateFileA("\\stdio.lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "file " + std::to_string(GetLastError());
    }
    OVERLAPPED ov{};
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != FALSE;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096) : nullptr;
    const bool mapped = view != nullptr;
    if (view != nullptr) {
        UnmapViewOfFile(view);
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    if (locked) {
        UnlockFileEx(file, 0, 1, 0, &ov);
    }
    CloseHandle(file);
    if (!locked || !mapped) {
        return "lock or mapping";
    }
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, qvtest::uniqueName("stdio").c_str());
    if (semaphore == nullptr) {
        return "semaphore " + std::to_string(GetLastError());
    }
    CloseHandle(semaphore);
    const std::string name = "\\\\.\\pipe\\" + qvtest::uniqueName("stdio");
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 1024, 1024, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        return "pipe " + std::to_string(GetLastError());
    }
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD clientError = GetLastError();
    if (client != INVALID_HANDLE_VALUE) {
        CloseHandle(client);
    }
    CloseHandle(server);
    if (client == INVALID_HANDLE_VALUE) {
        return "client " + std::to_string(clientError);
    }
    HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    if (self == nullptr) {
        return "process " + std::to_string(GetLastError());
    }
    CloseHandle(self);
    return "ok";
}

TEST(StreamListLock, HeldByAFlushThatWaitsForAStreamHoldsNoCallOfTheLayerBack) {
    std::FILE* stream = std::fopen("/dev/null", "w");
    ASSERT_NE(nullptr, stream);
    ::flockfile(stream);
    std::atomic<pid_t> flusher{0};
    std::thread flush([&] {
        flusher.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        std::fflush(nullptr);  // holds the list's lock until the stream's lock is free
    });
    // A guard, not a verdict: the flush waits for the stream's lock at once.
    EXPECT_TRUE(qvtest::eventually([&] { return flusher.load() != 0 && qvtest::threadSleeps(::getpid(), flusher.load()); }));
    // A call that waits for the list's lock would wait until the stream is let go below: the
    // guard ends the test then.
    EXPECT_EQ("ok", qvtest::withinGuard(makeAndCloseEveryKind));
    EXPECT_TRUE(qvtest::threadSleeps(::getpid(), flusher.load())) << "the flush ended before the calls";
    ::funlockfile(stream);
    flush.join();
    std::fclose(stream);
}

}  // namespace
