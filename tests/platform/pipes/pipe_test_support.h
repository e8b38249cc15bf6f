// Shared pieces of the pipe tests: handles that close themselves, overlapped records with their
// own event, and short names for the calls.
#pragma once

#include "platform/win32/win32.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace pipetest {

// Owns one kernel handle and closes it when destroyed. Both INVALID_HANDLE_VALUE and null count as
// empty, because CreateNamedPipeA and CreateFileA fail with the first and CreateEventA fails with
// the second. Copying is deleted and no move is declared, so a Handle is never moved or
// duplicated.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        reset();
    }
    // Closes the handle at most once and leaves the empty value behind, so a later reset or the
    // destructor closes nothing. Tests copy h before reset to get a handle that is already closed.
    void reset() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) {
            CloseHandle(h);
        }
        h = INVALID_HANDLE_VALUE;
    }
    bool valid() const {
        return h != INVALID_HANDLE_VALUE && h != nullptr;
    }
};

// An OVERLAPPED record with a manual-reset event of its own.
struct Overlapped {
    // Zero-initialised, so Internal, InternalHigh and the offsets start at 0 before any call
    // writes them.
    OVERLAPPED ov{};
    Overlapped() {
        // Manual reset: waiting on the event does not clear it, so signalled() can be called
        // repeatedly and GetOverlappedResult still sees it set.
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Overlapped() {
        CloseHandle(ov.hEvent);
    }
    // With the default ms of 0 it polls without blocking.
    bool signalled(DWORD ms = 0) {
        return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0;
    }
};

inline std::string pipeName(const std::string& stem) {
    return "\\\\.\\pipe\\" + qvtest::uniqueName(stem);
}

inline HANDLE createServer(const std::string& name, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES,
                           LPSECURITY_ATTRIBUTES sa = nullptr, DWORD extraOpenFlags = FILE_FLAG_OVERLAPPED) {
    // Byte mode, 1024-byte buffers each way, default time-out 0.
    return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | extraOpenFlags, PIPE_TYPE_BYTE, maxInstances, 1024,
                            1024, 0, sa);
}

inline HANDLE openClient(const std::string& name, DWORD flags = FILE_FLAG_OVERLAPPED,
                         DWORD access = GENERIC_READ | GENERIC_WRITE) {
    // Share mode 0 with OPEN_EXISTING, so opening a missing or fully taken name fails instead of
    // creating it.
    return CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

inline BOOL readFile(HANDLE h, void* buffer, DWORD length, LPDWORD n, OVERLAPPED* ov) {
    return ReadFile(h, buffer, length, n, ov);
}

inline BOOL writeFile(HANDLE h, const void* buffer, DWORD length, LPDWORD n, OVERLAPPED* ov) {
    return WriteFile(h, buffer, length, n, ov);
}

// Writes all of `text` and waits for it.
inline void writeAll(HANDLE h, const std::string& text) {
    Overlapped o;
    DWORD n = 0;
    // The byte count pointer is null because the call is overlapped. The count is taken only from
    // GetOverlappedResult, which waits for both immediate and pending completion.
    if (!writeFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, &o.ov)) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    }
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    ASSERT_EQ(text.size(), n);
}

// Reads exactly `count` bytes.
inline std::string readExactly(HANDLE h, size_t count) {
    std::string out;
    while (out.size() < count) {
        Overlapped o;
        char buf[4096];
        DWORD n = 0;
        // Each read asks for at most 4096 bytes. For example, count 5000 reads 4096 and then 904.
        const DWORD want = static_cast<DWORD>(std::min(sizeof buf, count - out.size()));
        if (!readFile(h, buf, want, nullptr, &o.ov) && GetLastError() != ERROR_IO_PENDING) {
            ADD_FAILURE() << "read failed with " << GetLastError();
            return out;
        }
        if (!GetOverlappedResult(h, &o.ov, &n, TRUE)) {
            ADD_FAILURE() << "read completed with " << GetLastError();
            return out;
        }
        // A read may return fewer bytes than requested, so the loop keeps going until count bytes
        // are gathered.
        out.append(buf, n);
    }
    return out;
}

// A connected server instance and client of a fresh pipe.
struct Connected {
    // Declared before server, so the name is set before createServer uses it.
    std::string name = pipeName("conn");
    Handle server{createServer(name)};
    Handle client;
    Connected() {
        // The client opens before the connect, so ConnectNamedPipe normally fails with
        // ERROR_PIPE_CONNECTED, which is the outcome the check expects.
        client.h = openClient(name);
        Overlapped o;
        if (!ConnectNamedPipe(server.h, &o.ov)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
        }
    }
};

inline std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string s = text;
    LocalFree(text);
    return s;
}

inline std::string ownerOf(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner SID points into sd, so it is converted to text before sd is freed. A failure
    // returns "error N" text that tests can compare directly.
    const DWORD r = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        return "error " + std::to_string(r);
    }
    std::string s = sidText(owner);
    LocalFree(sd);
    return s;
}

}  // namespace pipetest
