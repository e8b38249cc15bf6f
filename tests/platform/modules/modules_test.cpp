// Modules of the platform layer: where they are found, what they export, their lifetime and
// image version.
#include "platform/win32/win32.h"
#include "platform/win32/layer/root.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <unistd.h>

// Exported by the test program itself (see tests.cmake).
extern "C" __attribute__((visibility("default"))) const int qvtest_programExport = 42;

namespace {

using AddFn = int (*)(int, int);
using CallsFn = int (*)();

// Buffer size in characters, large enough for every module path these tests expect.
constexpr DWORD kPathChars = 261;

// Host file of a built library, using the Unix naming lib<name>.so. copyStandin installs it at any
// host path under the root.
std::string standinFile(const std::string& name) {
    return std::string(QV_STANDIN_DIR) + "/lib" + name + ".so";
}

// Copies a built stand-in to a host path of the root.
void copyStandin(const std::string& name, const std::string& hostPath) {
    qvtest::installFile(standinFile(name), hostPath);
}

// Reads the thread's last error right after the call under test, before anything else can change
// it.
DWORD lastError() {
    return GetLastError();
}

// The image version word as the system reads it: from the module handle through the DOS header
// to the optional header.
DWORD imageVersionWord(HMODULE module) {
    // A module handle is its image base, so it can be read as the DOS header. e_lfanew is the byte
    // offset of the NT headers from that base.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    EXPECT_EQ(IMAGE_DOS_SIGNATURE, dos->e_magic);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    EXPECT_EQ(IMAGE_NT_SIGNATURE, nt->Signature);
    // ImageNtHeader has to find the same headers as this manual walk.
    EXPECT_EQ(nt, ImageNtHeader(module));
    // Major version in the low word, minor in the high word: major 3 and minor 2 give (2 << 16) |
    // 3.
    return static_cast<DWORD>(nt->OptionalHeader.MajorImageVersion) |
           (static_cast<DWORD>(nt->OptionalHeader.MinorImageVersion) << 16);
}

TEST(Modules, BareNameLoadsFromTheSystemFolderIgnoringCase) {
    // installStandin puts the library in the system folder, the only place where bare names are
    // looked up.
    qvtest::installStandin("qvsimtest");
    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "qvsimtest_add"));
    ASSERT_NE(nullptr, add);
    EXPECT_EQ(5, add(2, 3));
    // The same module under other spellings of its name: one module, more references.
    for (const char* name : {"QVSIMTEST.DLL", "qvsimtest", "\\Windows\\System32\\QvSimTest.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m, LoadLibraryA(name));
        EXPECT_TRUE(FreeLibrary(m));
    }
    EXPECT_EQ(m, LoadLibraryW(u"qvsimtest.dll"));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(m, LoadLibraryExW(u"qvsimtest.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(m, LoadLibraryExW(u"qvsimtest.dll", nullptr,
                                LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    EXPECT_TRUE(FreeLibrary(m));
    // GetModuleHandle finds the module without adding a reference, so only one FreeLibrary follows
    // these two lookups.
    EXPECT_EQ(m, GetModuleHandleA("QvSimTest.dll"));
    EXPECT_EQ(m, GetModuleHandleW(u"qvsimtest"));
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, NeverLoadsFromTheCurrentFolderNorOutsideTheSystemFolder) {
    // Copies everywhere but in the system folder: the root itself and the current folder.
    const std::string elsewhere = qvtest::root() + "/work";
    // Copies under both the Unix and the Windows file name in the work folder, and under the Unix
    // name in the root. None of them is in the system folder.
    copyStandin("qvsimtest", elsewhere + "/libqvsimtest.so");
    copyStandin("qvsimtest", elsewhere + "/qvsimtest.dll");
    copyStandin("qvsimtest", qvtest::root() + "/libqvsimtest.so");
    char previous[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(elsewhere.c_str()));
    // Bare, dot-relative, folder-relative and drive-relative names all fail with
    // ERROR_MOD_NOT_FOUND, even though the current folder holds copies.
    for (const char* name : {"qvsimtest.dll", ".\\qvsimtest.dll", "work\\qvsimtest.dll", "C:qvsimtest.dll"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadLibraryA(name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    }
    ASSERT_EQ(0, chdir(previous));
}

TEST(Modules, AbsoluteWindowsPathsAreMappedThroughTheRoot) {
    // A drive path C:\A\B\x.dll maps to <root>/C/A/B/libx.so on the host.
    copyStandin("qvsimtest", qvtest::root() + "/C/Program Files/Quorvane/libqvsimtest.so");
    HMODULE m = LoadLibraryExW(u"C:\\Program Files\\Quorvane\\qvsimtest.dll", nullptr, 0);
    ASSERT_NE(nullptr, m);
    char path[kPathChars];
    // The file name given back is the Windows path used to load, not the host path. Its length
    // excludes the terminator.
    EXPECT_EQ(strlen("C:\\Program Files\\Quorvane\\qvsimtest.dll"), GetModuleFileNameA(m, path, kPathChars));
    EXPECT_STREQ("C:\\Program Files\\Quorvane\\qvsimtest.dll", path);
    // Found by its path, not by its bare name (it is not in the system folder).
    EXPECT_EQ(m, GetModuleHandleA("C:\\Program Files\\Quorvane\\qvsimtest.dll"));
    // Nothing was installed in the system folder here, so the system path fails even though a
    // module with this file name is loaded.
    EXPECT_EQ(nullptr, LoadLibraryA("\\Windows\\System32\\qvsimtest.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());

    // A path without a drive, \Vendor\bin\x.dll, maps to <root>/Vendor/bin/libx.so. It loads as a
    // module distinct from the one of the same file name above.
    copyStandin("qvsimtest_v7", qvtest::root() + "/Vendor/bin/libqvsimtest.so");
    HMODULE other = LoadLibraryA("\\Vendor\\bin\\qvsimtest.dll");
    ASSERT_NE(nullptr, other);
    EXPECT_NE(m, other);
    EXPECT_EQ(other, GetModuleHandleA("\\Vendor\\bin\\qvsimtest.dll"));
    EXPECT_TRUE(FreeLibrary(other));
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, LoadAndLookupFailuresCarryTheWindowsErrors) {
    qvtest::installStandin("qvsimtest");
    qvtest::installStandin("qvsimtest_unresolved");
    // Has a library's file name but text contents, so loading it gives ERROR_BAD_EXE_FORMAT.
    qvtest::writeFile(qvplatform::systemDir() + "/libnotamodule.so", "this is text, not a library\n");

    struct Case {
        const char* name;
        DWORD error;
    };
    // Pairs each name with the last error its failed load must leave: missing files, a file that
    // is not a library, a library whose symbols do not resolve, and the empty name.
    const Case cases[] = {
        {"absent.dll", ERROR_MOD_NOT_FOUND},
        {"\\Nowhere\\absent.dll", ERROR_MOD_NOT_FOUND},
        {"notamodule.dll", ERROR_BAD_EXE_FORMAT},
        {"qvsimtest_unresolved.dll", ERROR_PROC_NOT_FOUND},
        {"", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadLibraryA(c.name));
        EXPECT_EQ(c.error, lastError());
    }
    SetLastError(0);
    // Loading as a data file is refused with ERROR_INVALID_PARAMETER, even for a library that
    // loads normally.
    EXPECT_EQ(nullptr, LoadLibraryExA("qvsimtest.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), lastError());

    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    SetLastError(0);
    // The module does not export this name.
    EXPECT_EQ(nullptr, GetProcAddress(m, "qvsimtest_subtract"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), lastError());
    // Only the module's own exports: not what its dependencies export.
    EXPECT_EQ(nullptr, GetProcAddress(m, "malloc"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), lastError());
    // GetModuleHandle never loads: a name that is not loaded gives null and ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(nullptr, GetModuleHandleA("absent.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, OrdinalsResolveThroughTheModulesOrdinalTable) {
    qvtest::installStandin("qvsimtest");
    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    // MAKEINTRESOURCEA carries a number in the pointer, so GetProcAddress reads it as an ordinal.
    // In this module's table, 7 is qvsimtest_add and 8 is qvsimtest_calls.
    EXPECT_EQ(GetProcAddress(m, "qvsimtest_add"), GetProcAddress(m, MAKEINTRESOURCEA(7)));
    EXPECT_EQ(GetProcAddress(m, "qvsimtest_calls"), GetProcAddress(m, MAKEINTRESOURCEA(8)));
    // Ordinals missing from the table fail with ERROR_PROC_NOT_FOUND, zero and the largest 16-bit
    // value included.
    for (int ordinal : {0, 9, 0xFFFF}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), lastError());
    }
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, TheLastFreeUnloadsAndTheHandleStaysStale) {
    qvtest::installStandin("qvsimtest");
    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    // The second load adds a reference, so the module survives the first FreeLibrary below.
    ASSERT_EQ(m, LoadLibraryA("qvsimtest.dll"));
    auto add = reinterpret_cast<AddFn>(GetProcAddress(m, "qvsimtest_add"));
    auto calls = reinterpret_cast<CallsFn>(GetProcAddress(m, "qvsimtest_calls"));
    ASSERT_NE(nullptr, add);
    // Two calls in this load make qvsimtest_calls report 2. After unload and reload it reports 0,
    // which shows that module state does not survive an unload.
    add(1, 1);
    add(1, 1);
    EXPECT_EQ(2, calls());

    char path[kPathChars];
    EXPECT_TRUE(FreeLibrary(m));  // one reference left: still loaded
    EXPECT_EQ(strlen("\\Windows\\System32\\qvsimtest.dll"), GetModuleFileNameA(m, path, kPathChars));
    EXPECT_STREQ("\\Windows\\System32\\qvsimtest.dll", path);
    EXPECT_TRUE(FreeLibrary(m));

    // After the last FreeLibrary the handle is stale. Every lookup through it fails with
    // ERROR_MOD_NOT_FOUND, and freeing it again returns FALSE.
    SetLastError(0);
    EXPECT_EQ(0u, GetModuleFileNameA(m, path, kPathChars));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    WCHAR wide[kPathChars];
    SetLastError(0);
    EXPECT_EQ(0u, GetModuleFileNameW(m, wide, kPathChars));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    EXPECT_EQ(nullptr, GetProcAddress(m, "qvsimtest_add"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    EXPECT_EQ(nullptr, GetModuleHandleA("qvsimtest.dll"));
    EXPECT_FALSE(FreeLibrary(m));

    // Loaded again, it starts afresh; the old handle stays stale.
    HMODULE again = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, again);
    calls = reinterpret_cast<CallsFn>(GetProcAddress(again, "qvsimtest_calls"));
    ASSERT_NE(nullptr, calls);
    EXPECT_EQ(0, calls());
    // Reloading the module gives a new handle and does not revive the old one.
    EXPECT_EQ(0u, GetModuleFileNameA(m, path, kPathChars));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), lastError());
    EXPECT_TRUE(FreeLibrary(again));
}

TEST(Modules, ImageVersionIsReadFromTheModuleHeaders) {
    qvtest::installStandin("qvsimtest");
    qvtest::installStandin("qvsimtest_v7", "qvsimtest7");
    HMODULE v3 = LoadLibraryA("qvsimtest.dll");
    HMODULE v7 = LoadLibraryA("qvsimtest7.dll");
    ASSERT_NE(nullptr, v3);
    ASSERT_NE(nullptr, v7);
    // The two builds carry image versions 3.2 and 7.1 (major.minor), packed as imageVersionWord
    // does.
    EXPECT_EQ((2u << 16) | 3u, imageVersionWord(v3));
    EXPECT_EQ((1u << 16) | 7u, imageVersionWord(v7));
    // Same export names in two modules: each call reaches its own module.
    auto add3 = reinterpret_cast<AddFn>(GetProcAddress(v3, "qvsimtest_add"));
    auto calls3 = reinterpret_cast<CallsFn>(GetProcAddress(v3, "qvsimtest_calls"));
    auto calls7 = reinterpret_cast<CallsFn>(GetProcAddress(v7, "qvsimtest_calls"));
    // The same export name resolves to a separate address in each module, so the call counters are
    // separate too.
    ASSERT_NE(calls3, calls7);
    add3(1, 2);
    EXPECT_EQ(1, calls3());
    EXPECT_EQ(0, calls7());
    EXPECT_TRUE(FreeLibrary(v7));
    EXPECT_TRUE(FreeLibrary(v3));
    // An address that is not a module image gives null.
    EXPECT_EQ(nullptr, ImageNtHeader(reinterpret_cast<PVOID>(0x1234)));
}

TEST(Modules, NullIsTheMainProgram) {
    qvtest::installStandin("qvsimtest");
    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    // A null name gives the main program's handle, which differs from any loaded library's handle.
    HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(nullptr, self);
    EXPECT_EQ(self, GetModuleHandleW(nullptr));
    EXPECT_NE(m, self);
    char exe[PATH_MAX] = {};
    // Host path of the running executable. The zeroed buffer and the size minus one keep it
    // terminated. For the main program the file name is this host path, unlike for loaded modules.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    char path[PATH_MAX];
    EXPECT_EQ(strlen(exe), GetModuleFileNameA(nullptr, path, sizeof path));
    EXPECT_STREQ(exe, path);
    // A module's exports stay its own: the program does not see them.
    SetLastError(0);
    // The program's handle finds only what the program itself exports: neither a loaded module's
    // exports nor a C library symbol.
    EXPECT_EQ(nullptr, GetProcAddress(self, "qvsimtest_add"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), lastError());
    EXPECT_EQ(nullptr, GetProcAddress(nullptr, "malloc"));
    // What the program exports itself is found.
    const auto* exported = reinterpret_cast<const int*>(GetProcAddress(nullptr, "qvtest_programExport"));
    ASSERT_NE(nullptr, exported);
    EXPECT_EQ(42, *exported);
    EXPECT_EQ(reinterpret_cast<FARPROC>(exported), GetProcAddress(self, "qvtest_programExport"));
    // Freeing the main program succeeds, but the program is not unloaded, so its handle keeps
    // working.
    EXPECT_TRUE(FreeLibrary(self));  // the program stays loaded
    EXPECT_NE(0u, GetModuleFileNameA(self, path, sizeof path));
    EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, ModuleFileNameIsCutToTheBufferAsWindowsDoes) {
    qvtest::installStandin("qvsimtest");
    HMODULE m = LoadLibraryA("qvsimtest.dll");
    ASSERT_NE(nullptr, m);
    const std::string full = "\\Windows\\System32\\qvsimtest.dll";
    char narrow[8];
    SetLastError(0);
    // With 8 characters the call copies 7 plus a terminator, returns 8 and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(8u, GetModuleFileNameA(m, narrow, 8));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), lastError());
    EXPECT_EQ(full.substr(0, 7), std::string(narrow));
    WCHAR wide[64];
    EXPECT_EQ(full.size(), GetModuleFileNameW(m, wide, 64));
    EXPECT_EQ(std::u16string(full.begin(), full.end()), std::u16string(wide));
    // Exactly the length: no room for the terminator.
    SetLastError(0);
    // The name fits exactly but its terminator does not, so this still counts as cut: the buffer
    // size is returned along with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(static_cast<DWORD>(full.size()), GetModuleFileNameW(m, wide, static_cast<DWORD>(full.size())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), lastError());
    EXPECT_TRUE(FreeLibrary(m));
}

}  // namespace
