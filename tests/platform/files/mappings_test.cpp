// File mappings: size and growth of the file, views shared within and across processes, what
// outlives which handle, and the refused requests.
#include "platform/win32/win32.h"
#include "tests/support/handle.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Handle = qvtest::Handle;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The low and high halves of the lock length together cover every byte a 64-bit offset can reach,
// so a lock taken with both is a whole-file lock.
constexpr DWORD kAll = 0xFFFFFFFFu;

class FileMappings : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure because the folder already exists is ignored; every open below needs the
        // folder to be there.
        CreateDirectoryW(u"\\maps", nullptr);
    }
    // OPEN_ALWAYS creates the file when it is missing and otherwise opens it with its bytes kept,
    // and read/write sharing lets the tests hold several handles of one file at once.
    static HANDLE open(const char16_t* path = u"\\maps\\a.bin", DWORD access = kRW) {
        return CreateFileW(path, access, kShare, nullptr, OPEN_ALWAYS, 0, nullptr);
    }
    static DWORD sizeOf(HANDLE file) {
        // With no pointer for the high half, only the low 32 bits of the size come back, which
        // covers every size these tests reach.
        return GetFileSize(file, nullptr);
    }
    static void writeBytes(HANDLE file, const std::string& bytes) {
        DWORD n = 0;
        // An ASSERT in a void helper returns only from the helper, so the calling test goes on
        // after a failed write.
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    }
};

// A view mapped for the duration of a test.
struct View {
    // A null base means there is nothing to unmap, so a test that unmaps a view itself sets it to
    // null to keep the destructor from unmapping it a second time.
    void* base = nullptr;
    explicit View(void* b) : base(b) {}
    ~View() {
        if (base != nullptr) {
            UnmapViewOfFile(base);
        }
    }
    unsigned char* bytes() const {
        return static_cast<unsigned char*>(base);
    }
};

TEST_F(FileMappings, MappingGrowsAShorterFileAndNeverShrinksALongerOne) {
    Handle file(open());
    ASSERT_TRUE(file.valid());
    writeBytes(file.h, "abc");
    {
        // Asking for 10000 bytes over a 3-byte file extends the file to 10000 bytes.
        Handle mapping(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 10000, nullptr));
        ASSERT_NE(nullptr, mapping.h) << GetLastError();
        EXPECT_EQ(10000u, sizeOf(file.h));
        View view(MapViewOfFile(mapping.h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(nullptr, view.base);
        EXPECT_EQ(0, std::memcmp(view.bytes(), "abc\0\0", 5));  // old bytes kept, growth zeroed
        EXPECT_EQ(0, view.bytes()[9999]);
    }
    // A mapping of 100 bytes over the 10000-byte file is granted and leaves the file's length
    // unchanged.
    Handle smaller(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 100, nullptr));
    ASSERT_NE(nullptr, smaller.h);
    EXPECT_EQ(10000u, sizeOf(file.h));
    // Size 0: the file as long as it is.
    Handle whole(CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(nullptr, whole.h);
    View view(MapViewOfFile(whole.h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, view.base);
    EXPECT_EQ('c', view.bytes()[2]);
    // A view may not reach past its mapping.
    EXPECT_EQ(nullptr, MapViewOfFile(smaller.h, FILE_MAP_READ, 0, 0, 101));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(FileMappings, EveryViewOfTheFileSeesEachWriteAtOnce) {
    Handle file(open());
    Handle first(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    Handle second(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    ASSERT_NE(nullptr, first.h);
    ASSERT_NE(nullptr, second.h);
    View a(MapViewOfFile(first.h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    View b(MapViewOfFile(second.h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(nullptr, a.base);
    ASSERT_NE(nullptr, b.base);
    // Two mapping objects of one file give views at different addresses that hold the same bytes.
    ASSERT_NE(a.base, b.base);

    qvtest::HelperProcess other("qvtest_mapping_helper", {});
    // The helper maps the same file by its path and answers each request with one line.
    ASSERT_EQ("mapped", other.ask("map \\maps\\a.bin 4096"));
    std::memcpy(a.bytes() + 100, "mine", 4);
    EXPECT_EQ(0, std::memcmp(b.bytes() + 100, "mine", 4));
    // The helper answers with the four bytes at offset 100 as lowercase hex, which are the bytes
    // of "mine" written through view a.
    EXPECT_EQ("6d696e65", other.ask("read 100 4"));
    ASSERT_EQ("ok", other.ask("write 4000 theirs"));
    EXPECT_EQ(0, std::memcmp(a.bytes() + 4000, "theirs", 6));
    EXPECT_EQ(0, std::memcmp(b.bytes() + 4000, "theirs", 6));
    // The file itself holds the bytes, as a plain read shows.
    char buffer[6] = {};
    DWORD n = 0;
    // The handle's file pointer is still at 0, because the bytes went in through views, so it is
    // moved to offset 4000 before the plain read.
    SetFilePointer(file.h, 4000, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(file.h, buffer, 6, &n, nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, "theirs", 6));
}

TEST_F(FileMappings, AViewOutlivesItsMappingAndFileHandlesButNotTheirLocks) {
    Handle file(open());
    OVERLAPPED ov{};
    // A flags value of 0 asks for a shared lock that may wait, and nothing else holds the file, so
    // the lock is granted at once.
    ASSERT_TRUE(LockFileEx(file.h, 0, 0, kAll, kAll, &ov));  // shared, as a user of shared memory holds it
    Handle mapping(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 64, nullptr));
    ASSERT_NE(nullptr, mapping.h);
    View view(MapViewOfFile(mapping.h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, view.base);
    // Both handles are closed while the view stays mapped.
    mapping.close();
    file.close();

    // The closed handle's lock is gone although its file is still mapped ...
    Handle other(open());
    OVERLAPPED ov2{};
    // If the closed handle's shared lock were still held, this exclusive request would fail at
    // once with a lock violation.
    EXPECT_TRUE(LockFileEx(other.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAll, kAll, &ov2))
        << GetLastError();
    // ... and the view still writes into the file.
    std::memcpy(view.bytes(), "kept", 4);
    char buffer[4] = {};
    DWORD n = 0;
    // The new handle reads from offset 0, where the view has just written.
    ASSERT_TRUE(ReadFile(other.h, buffer, 4, &n, nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, "kept", 4));
}

TEST_F(FileMappings, RefusedRequests) {
    Handle file(open());
    Handle readOnly(open(u"\\maps\\a.bin", GENERIC_READ));
    Handle empty(open(u"\\maps\\empty.bin"));
    ASSERT_TRUE(file.valid() && readOnly.valid() && empty.valid());

    struct Case {
        const char* what;
        HANDLE file;
        DWORD protect;
        DWORD size;
        const char16_t* name;
        DWORD error;
    };
    const Case cases[] = {
        {"read/write mapping of a read-only handle", readOnly.h, PAGE_READWRITE, 64, nullptr, ERROR_ACCESS_DENIED},
        {"read-only mapping that would grow the file", readOnly.h, PAGE_READONLY, 64, nullptr, ERROR_ACCESS_DENIED},
        {"named mapping", file.h, PAGE_READWRITE, 64, u"Global\\name", ERROR_INVALID_PARAMETER},
        {"unknown protection", file.h, 0x40, 64, nullptr, ERROR_INVALID_PARAMETER},
        {"no file (paging file)", INVALID_HANDLE_VALUE, PAGE_READWRITE, 64, nullptr, ERROR_INVALID_HANDLE},
        {"size 0 of an empty file", empty.h, PAGE_READWRITE, 0, nullptr, ERROR_FILE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the error first keeps a stale code from an earlier call from matching the
        // expected one.
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, c.name));
        EXPECT_EQ(c.error, GetLastError());
    }

    // 0x20000 bytes grows the file past 0x10000, so the aligned view at 0x10000 below still lies
    // inside the mapping.
    Handle writable(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, 0, 0x20000, nullptr));
    ASSERT_NE(nullptr, writable.h);
    Handle readable(CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(nullptr, readable.h);
    EXPECT_EQ(nullptr, MapViewOfFile(readable.h, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // The offset 4096 is not a multiple of the 64 KiB allocation granularity, so the view is
    // refused.
    EXPECT_EQ(nullptr, MapViewOfFile(writable.h, FILE_MAP_READ, 0, 4096, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT), GetLastError());
    // A file handle is not a mapping handle.
    EXPECT_EQ(nullptr, MapViewOfFile(file.h, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // A view at an aligned offset starts at that byte of the file.
    View whole(MapViewOfFile(writable.h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    View tail(MapViewOfFile(writable.h, FILE_MAP_READ, 0, 0x10000, 16));
    ASSERT_NE(nullptr, whole.base);
    ASSERT_NE(nullptr, tail.base);
    // Byte 0x10001 of the whole view is byte 1 of the view that starts at offset 0x10000.
    whole.bytes()[0x10001] = 0x5A;
    EXPECT_EQ(0x5A, tail.bytes()[1]);

    // A mapping is no waitable object; unmapping needs a view's base address, once.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(writable.h, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(UnmapViewOfFile(whole.bytes() + 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());
    EXPECT_TRUE(UnmapViewOfFile(tail.base));
    EXPECT_FALSE(UnmapViewOfFile(tail.base));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());
    // The view is already unmapped, so the base is cleared to keep the destructor from unmapping
    // it again.
    tail.base = nullptr;
}

TEST(ProcessIds, RunTimeProcessIdIsTheProcessId) {
    EXPECT_EQ(static_cast<int>(GetCurrentProcessId()), _getpid());
    qvtest::HelperProcess other("qvtest_mapping_helper", {});
    // The helper reports its own id, which must equal the id this process sees for it.
    EXPECT_EQ(std::to_string(other.pid()), other.ask("pid"));
}

}  // namespace
