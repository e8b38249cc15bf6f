// The layer's records of its descriptors (layer/descriptors.h): an open whose descriptor cannot be
// recorded fails as with too many descriptors open and goes no further with that descriptor, whose
// number the system may give to another thread at once.
#include "platform/win32/layer/descriptors.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(DescriptorRecords, AnOpenWhoseRecordCannotBeMadeFailsAndNeverReachesAnotherThreadsFile) {
    {
        HANDLE made = CreateFileA("\\mine.txt", kRW, kShareAll, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, made) << GetLastError();
        CloseHandle(made);
    }
    const std::string others = qvplatform::hostPath("\\others.txt");
    {
        HANDLE made = CreateFileA("\\others.txt", kRW, kShareAll, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, made) << GetLastError();
        CloseHandle(made);
    }
    // Another thread opens and closes a file all the time, without the layer: its descriptor takes
    // the lowest free number, the one the failing open was given a moment before.
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            const int fd = ::open(others.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        qvplatform::testhooks::failRecords(1);
        HANDLE file = CreateFileA("\\mine.txt", kRW, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        const DWORD error = GetLastError();
        qvplatform::testhooks::failRecords(0);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        if (file != INVALID_HANDLE_VALUE || error != ERROR_TOO_MANY_OPEN_FILES) {
            ADD_FAILURE() << "round " << round << ": the open gave a handle (" << (file != INVALID_HANDLE_VALUE)
                          << ") or error " << error << " instead of ERROR_TOO_MANY_OPEN_FILES";
            break;
        }
    }
    stop.store(true);
    other.join();
    // Once records can be made again, the file opens as usual.
    HANDLE file = CreateFileA("\\mine.txt", kRW, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

}  // namespace
