// Files and folders on Windows paths: opening, reading and writing, error numbers, sharing,
// symbolic links, attributes and file searches.
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"
#include "platform/win32/win32.h"
#include "tests/support/handle.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Maps a Windows path to its host path, so a test can check file contents directly without going
// through the layer.
std::string host(const char* windowsPath) {
    return qvplatform::hostPath(windowsPath);
}

using Handle = qvtest::Handle;

HANDLE openW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(Files, WriteReadSeekAndSize) {
    ASSERT_TRUE(CreateDirectoryW(u"\\data", nullptr));
    // Share mode 0 keeps this handle exclusive for the whole test.
    Handle f(openW(u"\\data\\file.bin", kRW, 0, CREATE_NEW));
    ASSERT_TRUE(f.valid()) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(f.h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(11u, n);
    EXPECT_EQ(11u, GetFileSize(f.h, nullptr));
    EXPECT_EQ(6u, SetFilePointer(f.h, 6, nullptr, FILE_BEGIN));
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(f.h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string("world"), std::string(buffer, n));
    // At the end a plain read succeeds with 0 bytes.
    ASSERT_TRUE(ReadFile(f.h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(0u, n);
    LARGE_INTEGER move{};
    move.QuadPart = -5;
    LARGE_INTEGER position{};
    // 11 bytes minus 5 from the end puts the pointer at position 6.
    ASSERT_TRUE(SetFilePointerEx(f.h, move, &position, FILE_END));
    EXPECT_EQ(6, position.QuadPart);
    // Truncation happens at the current position, 6, so the file becomes "hello ".
    ASSERT_TRUE(SetEndOfFile(f.h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(f.h, &size));
    EXPECT_EQ(6, size.QuadPart);
    // 6 - 7 = -1 is before the start of the file, so the move fails with ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(f.h, -7, nullptr, FILE_CURRENT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), GetLastError());
    // Reading through the host path confirms that the truncation reached the file itself.
    EXPECT_EQ("hello ", qvtest::readFile(host("\\data\\file.bin")));
}

TEST(Files, OverlappedRecordGivesTheOffsetAndCompletesAtOnce) {
    Handle f(openW(u"\\o.bin", kRW, 0, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(f.valid());
    OVERLAPPED ov{};
    // Writing at offset 4 of an empty file leaves bytes 0 to 3 as zeros, as the check below shows.
    ov.Offset = 4;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The write completes before the call returns. It returns TRUE, signals the event at once and
    // puts the byte count in InternalHigh.
    ASSERT_TRUE(WriteFile(f.h, "abcd", 4, nullptr, &ov));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 0));
    EXPECT_EQ(4u, ov.InternalHigh);
    DWORD written = 0;
    EXPECT_TRUE(GetOverlappedResult(f.h, &ov, &written, FALSE));
    EXPECT_EQ(4u, written);
    EXPECT_EQ(std::string("\0\0\0\0abcd", 8), qvtest::readFile(host("\\o.bin")));
    char buffer[8] = {};
    // Only 2 bytes lie past offset 6 in the 8-byte file, so the read gives "cd" although the
    // buffer holds 8. The event is reset so that it reflects this operation alone.
    ov.Offset = 6;
    ResetEvent(ov.hEvent);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(f.h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ("cd", std::string(buffer, n));
    // Offset 8 is the end of the file. The overlapped read fails with ERROR_HANDLE_EOF, and
    // GetOverlappedResult repeats that error. bytes starts at 1 to prove it is overwritten with 0.
    ov.Offset = 8;
    EXPECT_FALSE(ReadFile(f.h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    DWORD bytes = 1;
    EXPECT_FALSE(GetOverlappedResult(f.h, &ov, &bytes, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    EXPECT_EQ(0u, bytes);
    // An overlapped handle needs a record.
    EXPECT_FALSE(ReadFile(f.h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(ov.hEvent);
}

TEST(Files, ErrorNumbersOfOpening) {
    ASSERT_TRUE(CreateDirectoryW(u"\\dir", nullptr));
    qvtest::writeFile(host("\\dir\\exists.txt"), "old content");
    // Each row pairs a path and disposition with the error the open must report. A file used as a
    // folder, an empty path and an unknown disposition (99) are included.
    struct Case {
        const char16_t* path;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {u"\\dir\\missing.txt", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {u"\\nodir\\missing.txt", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {u"\\nodir\\new.txt", CREATE_ALWAYS, 0, ERROR_PATH_NOT_FOUND},
        {u"\\dir\\exists.txt\\x", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {u"\\dir\\exists.txt", CREATE_NEW, 0, ERROR_FILE_EXISTS},
        {u"\\dir", OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {u"", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {u"\\dir\\exists.txt", 99, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // The error is cleared before each open, so every check sees only the error that this open
        // set.
        SetLastError(0);
        HANDLE h = openW(c.path, GENERIC_READ, kShareAll, c.disposition, c.flags);
        EXPECT_EQ(INVALID_HANDLE_VALUE, h) << qvplatform::toUtf8(c.path);
        EXPECT_EQ(c.error, GetLastError()) << qvplatform::toUtf8(c.path);
    }
    // A folder opens with backup semantics, for reading only.
    Handle folder(openW(u"\\dir", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_TRUE(folder.valid());
    // None of the failed opens, including CREATE_NEW on the existing file, touched its contents.
    EXPECT_EQ("old content", qvtest::readFile(host("\\dir\\exists.txt")));
}

TEST(Files, OpenAlwaysAndCreateAlwaysReportAnExistingFile) {
    {
        Handle f(openW(u"\\x.txt", kRW, 0, OPEN_ALWAYS));
        ASSERT_TRUE(f.valid());
        // OPEN_ALWAYS reports ERROR_SUCCESS when it creates the file. On an existing file it
        // reports ERROR_ALREADY_EXISTS and keeps the 3 bytes.
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
        ASSERT_TRUE(WriteFile(f.h, "abc", 3, nullptr, nullptr));
    }
    {
        Handle f(openW(u"\\x.txt", kRW, 0, OPEN_ALWAYS));
        ASSERT_TRUE(f.valid());
        EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
        EXPECT_EQ(3u, GetFileSize(f.h, nullptr));
    }
    Handle f(openW(u"\\x.txt", kRW, 0, CREATE_ALWAYS));
    ASSERT_TRUE(f.valid());
    // CREATE_ALWAYS also reports ERROR_ALREADY_EXISTS, but it truncates the existing file to 0
    // bytes.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(0u, GetFileSize(f.h, nullptr));
}

TEST(Files, SharingModesAreCheckedBetweenHandles) {
    Handle exclusive(openW(u"\\s.txt", kRW, 0, CREATE_ALWAYS));
    ASSERT_TRUE(exclusive.valid());
    // An open handle with share mode 0 refuses every second open, even one that offers to share
    // everything.
    EXPECT_EQ(INVALID_HANDLE_VALUE, openW(u"\\s.txt", GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    // Deleting needs every open handle to share deletion.
    EXPECT_FALSE(DeleteFileW(u"\\s.txt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    CloseHandle(exclusive.h);
    // After the manual close, h is reset so that the guard no longer holds the closed value.
    exclusive.h = INVALID_HANDLE_VALUE;

    Handle reader(openW(u"\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(reader.valid());
    Handle secondReader(openW(u"\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    // A second reader is allowed because both handles share reading and ask only for reading. A
    // writer is refused because the open handles do not share writing.
    EXPECT_TRUE(secondReader.valid());
    EXPECT_EQ(INVALID_HANDLE_VALUE, openW(u"\\s.txt", GENERIC_WRITE, kShareAll, OPEN_EXISTING));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
}

TEST(Files, DeleteFileAndFolders) {
    ASSERT_TRUE(CreateDirectoryW(u"\\d", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"\\d", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_FALSE(CreateDirectoryW(u"\\missing\\d", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    qvtest::writeFile(host("\\d\\f"), "x");
    // A file already at the name makes a folder create fail with ERROR_ALREADY_EXISTS, the same
    // error as for an existing folder.
    EXPECT_FALSE(CreateDirectoryA("\\d\\f", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_FALSE(RemoveDirectoryW(u"\\d"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), GetLastError());
    // A folder cannot be removed while it holds a file, and DeleteFile refuses a folder with
    // ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DeleteFileW(u"\\d"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(DeleteFileW(u"\\d\\f"));
    // A second delete of the same file reports ERROR_FILE_NOT_FOUND. A missing parent folder
    // reports ERROR_PATH_NOT_FOUND instead.
    EXPECT_FALSE(DeleteFileW(u"\\d\\f"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(DeleteFileA("\\nothere\\f"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_TRUE(RemoveDirectoryW(u"\\d"));
}

TEST(Files, AttributesOfFilesFoldersAndMissingPaths) {
    ASSERT_TRUE(CreateDirectoryW(u"\\attr", nullptr));
    qvtest::writeFile(host("\\attr\\f.txt"), "x");
    // The attribute values are compared exactly, so a folder must carry only the directory bit and
    // a plain file only FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(u"\\attr"));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesW(u"\\attr\\f.txt"));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA("\\attr\\f.txt"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\attr\\none"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // As with opening, a missing last part gives ERROR_FILE_NOT_FOUND and a missing parent gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\none\\none"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// A link planted in a shared folder must not redirect a write to another file.
TEST(Files, SymbolicLinksAreNotFollowed) {
    ASSERT_TRUE(CreateDirectoryW(u"\\shared", nullptr));
    const std::string victim = qvtest::root() + "/victim.txt";
    qvtest::writeFile(victim, "precious");
    // The link is made directly on the host, pointing outside the Windows tree, to a file the
    // opens below must not reach.
    ASSERT_EQ(0, ::symlink(victim.c_str(), host("\\shared\\trap").c_str()));
    EXPECT_EQ(INVALID_HANDLE_VALUE, openW(u"\\shared\\trap", kRW, kShareAll, CREATE_ALWAYS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(nullptr, _wfsopen(u"\\shared\\trap", u"wb", _SH_DENYNO));
    EXPECT_EQ("precious", qvtest::readFile(victim));
    // The link itself is still visible, reported only as a reparse point.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), GetFileAttributesW(u"\\shared\\trap"));
    // Nor a link planted in place of a folder on the way.
    ASSERT_EQ(0, ::symlink(qvtest::root().c_str(), host("\\shared\\folder").c_str()));
    EXPECT_EQ(INVALID_HANDLE_VALUE, openW(u"\\shared\\folder\\victim.txt", kRW, kShareAll, CREATE_ALWAYS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, openW(u"\\shared\\folder\\victim.txt", GENERIC_READ, kShareAll, OPEN_EXISTING));
    EXPECT_EQ(nullptr, _wfsopen(u"\\shared\\folder\\victim.txt", u"w", _SH_DENYNO));
    EXPECT_EQ("precious", qvtest::readFile(victim));
}

TEST(Files, PipeNamesAreNotFiles) {
    // No pipe of this name exists: the open fails like on Windows, and no file is created.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\PIPE\\qv-no-such-pipe", kRW, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_OVERLAPPED, nullptr));
    // A name under the pipe prefix with no matching pipe reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// Collects every name a search returns, adding "/" to folders. When error is given, it receives
// the last error after a failed first call, or after the FindNextFileW call that ended the loop.
std::vector<std::string> listAll(const char16_t* pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return names;
    }
    do {
        std::string name = qvplatform::toUtf8(data.cFileName);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            name += "/";
        }
        names.push_back(name);
    } while (FindNextFileW(h, &data));
    if (error != nullptr) {
        *error = GetLastError();
    }
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST(Files, FindFileListsMatchesInOrder) {
    ASSERT_TRUE(CreateDirectoryW(u"\\find", nullptr));
    for (const char* name : {"b.err", "a.txt", "C.TXT", "x.txt.bak", "sub.txt/inner"}) {
        qvtest::writeFile(host("\\find\\") + name, "x");
    }
    DWORD error = 0;
    // "." and ".." come first. Then names sort without regard to case: C.TXT follows b.err. The
    // loop ends with ERROR_NO_MORE_FILES.
    EXPECT_EQ((std::vector<std::string>{"./", "../", "a.txt", "b.err", "C.TXT", "sub.txt/", "x.txt.bak"}),
              listAll(u"\\find\\*", &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), error);
    // "*.txt" also matches the folder sub.txt, but not x.txt.bak, whose name does not end in .txt.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "C.TXT", "sub.txt/"}), listAll(u"\\find\\*.txt"));
    // "?" matches exactly one character, and the extension matches without regard to case.
    EXPECT_EQ((std::vector<std::string>{"b.err"}), listAll(u"\\find\\?.ERR"));
    EXPECT_TRUE(listAll(u"\\find\\*.none", &error).empty());
    // An empty search in an existing folder reports ERROR_FILE_NOT_FOUND. A missing folder reports
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
    EXPECT_TRUE(listAll(u"\\nofolder\\*", &error).empty());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), error);

    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA("\\find\\a.*", &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_STREQ("a.txt", data.cFileName);
    // The one-byte file "x" gives a size of 1, and no second match follows.
    EXPECT_EQ(1u, data.nFileSizeLow);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), data.dwFileAttributes);
    EXPECT_FALSE(FindNextFileA(h, &data));
    EXPECT_TRUE(FindClose(h));
    // Once closed, the search handle is unknown, so a second FindClose fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// Windows resolves "." and ".." by name, and never above the root of a drive: a Windows path
// names a file of the root's machine however many ".." it holds.
TEST(Files, DotDotNeverLeavesTheRoot) {
    // Three files with different contents sit at the root ("top"), in drive C ("drive") and on a
    // UNC share ("unc"). Each case therefore shows which root its ".." stopped at.
    qvtest::writeFile(qvtest::root() + "/inside.txt", "top");
    ASSERT_TRUE(CreateDirectoryW(u"\\C", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\dots", nullptr));
    qvtest::writeFile(host("C:\\inside.txt"), "drive");
    qvtest::writeFile(host("\\\\srv\\share\\f.txt"), "unc");
    const struct {
        const char* path;
        const char* content;
    } cases[] = {
        {"\\..\\inside.txt", "top"},
        {"\\dots\\..\\..\\..\\inside.txt", "top"},
        {"/dots/./../../inside.txt", "top"},
        {"\\dots\\..\\dots\\..\\inside.txt", "top"},
        {"C:\\..\\inside.txt", "drive"},
        {"c:\\dots\\..\\..\\inside.txt", "drive"},
        {"\\\\?\\C:\\..\\inside.txt", "drive"},
        {"\\\\?\\UNC\\srv\\share\\f.txt", "unc"},
    };
    // Every path must resolve through both GetFileAttributesA and CreateFileA. Extra ".." parts
    // stop at the root of the drive or of the tree, so "\\dots\\..\\..\\..\\inside.txt" still
    // reads "top".
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), GetFileAttributesA(c.path)) << c.path;
        Handle f(CreateFileA(c.path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f.valid()) << c.path << ": " << GetLastError();
        char buffer[16] = {};
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(f.h, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(std::string(c.content), std::string(buffer, n)) << c.path;
    }
    // The folders of a search stay below the root too.
    EXPECT_EQ(std::vector<std::string>{"inside.txt"}, listAll(u"\\..\\..\\inside.*"));
    // A trailing separator still names a folder only.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\dots\\..\\inside.txt\\", GENERIC_READ, kShareAll, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
}

}  // namespace
