// Standard folders, debugger output, the fatal message box and system error messages.
#include "platform/win32/layer/root.h"
#include "platform/win32/testing/controls.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Reports whether a host path exists and is a directory; a failed stat, as for a missing path,
// counts as not a folder.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Folders, ShellFoldersAreRootPathsThatExist) {
    WCHAR path[MAX_PATH];
    // The layer gives root-relative Windows paths with no drive letter, and the matching platform
    // helpers map them to host directories, checked here with isFolder.
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path));
    EXPECT_EQ(std::u16string(u"\\ProgramData"), std::u16string(path));
    EXPECT_TRUE(isFolder(qvplatform::commonAppDataDir()));
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path));
    EXPECT_EQ(std::u16string(u"\\Windows\\System32"), std::u16string(path));
    EXPECT_TRUE(isFolder(qvplatform::systemDir()));
    // A CSIDL that the layer does not serve is rejected with E_INVALIDARG, and no path is
    // produced.
    EXPECT_EQ(E_INVALIDARG, SHGetFolderPathW(nullptr, 0x1A, nullptr, SHGFP_TYPE_CURRENT, path));
    // The returned folder works with the file functions.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(u"\\ProgramData"));
}

TEST(Folders, SystemDirectoryReportsTheSizeItNeeds) {
    char small[4];
    // When the buffer is too small, the call returns the size it needs, terminator included.
    // "\Windows\System32" is 17 characters, so it returns 18. With enough room it returns the 17
    // characters copied, terminator excluded.
    EXPECT_EQ(18u, GetSystemDirectoryA(small, sizeof small));
    char buffer[MAX_PATH];
    EXPECT_EQ(17u, GetSystemDirectoryA(buffer, sizeof buffer));
    EXPECT_STREQ("\\Windows\\System32", buffer);
    WCHAR wide[MAX_PATH];
    EXPECT_EQ(17u, GetSystemDirectoryW(wide, MAX_PATH));
}

// Both standard streams are captured to show that debug output never falls back to stdout or
// stderr, whether or not a sink is installed.
TEST(DebugOutput, GoesToTheSinkOnlyWhenOneIsInstalled) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    OutputDebugStringA("dropped\n");
    std::vector<std::string> seen;
    qvplatform::testing::setDebugOutputSink([&](const std::string& text) { seen.push_back(text); });
    OutputDebugStringA("narrow");
    // Wide text reaches the sink converted to UTF-8, so é (U+00E9) arrives as the two bytes C3 A9.
    OutputDebugStringW(u"wide \u00e9");
    qvplatform::testing::setDebugOutputSink(nullptr);
    OutputDebugStringA("dropped again");
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<std::string>{"narrow", "wide \xC3\xA9"}), seen);
}

TEST(MessageBox, WritesCaptionAndTextToStandardError) {
    ::testing::internal::CaptureStderr();
    // No user is waited for: the call writes "caption: text" and a newline to stderr, then returns
    // IDOK.
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "something broke", "Fatal Error", MB_TASKMODAL | MB_ICONERROR));
    EXPECT_EQ("Fatal Error: something broke\n", ::testing::internal::GetCapturedStderr());
}

TEST(MessageBoxDeathTest, FatalPathEndsWithExitCodeOne) {
    // Runs in a child process and matches the child's stderr, so the message has to be written
    // before ExitProcess ends the process with code 1.
    EXPECT_EXIT(
        {
            MessageBoxA(nullptr, "graviov.lib was not called from a Gravio process.", "Fatal Error",
                        MB_TASKMODAL | MB_ICONERROR);
            ExitProcess(1);
        },
        ::testing::ExitedWithCode(1), "Fatal Error: graviov.lib was not called from a Gravio process.");
}

TEST(FormatMessage, SystemTextsWithLineBreak) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is the address of a pointer that
    // receives an allocated string. LocalFree releases that string and returns null. The count
    // returned excludes the terminator.
    const DWORD n = FormatMessageA(flags, nullptr, ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::string("The system cannot find the file specified.\r\n"), text);
    EXPECT_EQ(std::string(text).size(), n);
    EXPECT_EQ(nullptr, LocalFree(text));

    char buffer[64];
    // An HRESULT built from a Win32 code resolves to the same text as the plain code.
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0, buffer, sizeof buffer, nullptr),
              0u);
    EXPECT_STREQ("Access is denied.\r\n", buffer);
    // Five bytes cannot hold the message, so the call returns 0 and sets
    // ERROR_INSUFFICIENT_BUFFER. An unknown message id below sets ERROR_MR_MID_NOT_FOUND instead.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 5, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7654321u, 0, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());

    WCHAR wide[64];
    // FORMAT_MESSAGE_MAX_WIDTH_MASK drops the trailing line break, which leaves the 17 characters
    // of "Access is denied.".
    EXPECT_EQ(17u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                                  ERROR_ACCESS_DENIED, 0, wide, 64, nullptr));
    EXPECT_EQ(std::u16string(u"Access is denied."), std::u16string(wide));
}

}  // namespace
