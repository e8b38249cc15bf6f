// The file-backed registry: values written by the test helper, read as the system reads them.
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qvplatform::testing::setRegistryDword;
using qvplatform::testing::setRegistryString;
using qvplatform::testing::setRegistryValue;

// The helper takes this narrow path, while the tests open the same key through wide literals, so
// every read also checks the conversion between the two forms.
const char* const kInstallerKey = "SOFTWARE\\Quorvane\\Common\\Installer";
// The tests that open keys with plain KEY_READ still expect to find the same values, so this view
// flag is not expected to separate them.
constexpr REGSAM kReadView = KEY_READ | KEY_WOW64_32KEY;

// Closes the handle when the scope ends, so a failing ASSERT that returns early still releases it;
// a null handle means nothing was opened and nothing is closed.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h != nullptr) {
            RegCloseKey(h);
        }
    }
};

// Reads a string value the way the system reads the shared folder: start with 512 bytes and grow
// on ERROR_MORE_DATA.
LSTATUS readString(HKEY key, const char16_t* name, std::u16string& out) {
    // The size is kept in bytes, while the buffer holds size / 2 UTF-16 units. On ERROR_MORE_DATA
    // the query stores the needed byte count in size, so the next pass allocates exactly that. For
    // example, a 303-character value needs 608 bytes: the first query with 512 fails, and the
    // second allocates 304 units.
    DWORD size = 512;
    for (;;) {
        out.assign(size / 2, u'\0');
        const LSTATUS r = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&out[0]), &size);
        if (r == ERROR_MORE_DATA) {
            continue;
        }
        if (r == ERROR_SUCCESS) {
            // The reported size includes the terminator, so the result keeps a trailing u'\0',
            // which the tests compare against.
            out.resize(size / 2);
        }
        return r;
    }
}

TEST(Registry, ReadsAStringWrittenByTheHelper) {
    setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", "C:\\Quorvane\\Shared\\");
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Common\\Installer", 0,
                                           kReadView, &key.h));
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer, the query reports only the type and the byte count it would need.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.h, u"QVSHAREDDIR", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(2u * 20, size);  // 19 characters and the terminator
    std::u16string text;
    ASSERT_EQ(ERROR_SUCCESS, readString(key.h, u"QVSHAREDDIR", text));
    // The expected text ends in u'\0' because readString keeps the terminator.
    EXPECT_EQ(std::u16string(u"C:\\Quorvane\\Shared\\") + u'\0', text);
}

TEST(Registry, NamesIgnoreCaseAndKeysOpenStepByStep) {
    setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", "x");
    Key software;
    // A lower-case hive child opened on its own, and then a multi-part path opened relative to it,
    // both reach the key that the helper wrote under other casing.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software", 0, KEY_READ, &software.h));
    Key installer;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(software.h, u"QUORVANE\\common\\INSTALLER", 0, KEY_READ, &installer.h));
    char buffer[8] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(installer.h, "qvSharedDir", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    // The ANSI query counts bytes of the narrow string, so "x" is two bytes: one character and its
    // terminator, not the four bytes the UTF-16 form would take.
    EXPECT_EQ(2u, size);
    EXPECT_STREQ("x", buffer);
}

TEST(Registry, LongValueNeedsMoreDataRetry) {
    const std::string longPath = "C:\\" + std::string(300, 'p');
    setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", longPath);
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Common\\Installer", 0,
                                           kReadView, &key.h));
    // The 0xAB fill shows whether the failed query wrote anything; 512 bytes hold only 256 of the
    // 304 UTF-16 units needed.
    std::vector<BYTE> small(512, 0xAB);
    DWORD size = static_cast<DWORD>(small.size());
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key.h, u"QVSHAREDDIR", nullptr, nullptr, small.data(), &size));
    // 303 is the three characters "C:\" plus 300 'p' characters; one more unit for the terminator,
    // times two bytes, gives 608.
    EXPECT_EQ(2u * (303 + 1), size);
    EXPECT_EQ(std::vector<BYTE>(512, 0xAB), small);  // the buffer is left alone
    std::u16string text;
    ASSERT_EQ(ERROR_SUCCESS, readString(key.h, u"QVSHAREDDIR", text));
    EXPECT_EQ(304u, text.size());
    // Index 302 is the last 'p': indices 0 to 2 hold "C:\", 3 to 302 hold the 'p's, and 303 holds
    // the terminator.
    EXPECT_EQ(u'p', text[302]);
}

TEST(Registry, MissingKeysValuesAndBadHandles) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane", 0, kReadView, &key));
    setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "Other", "x");
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvane\\Common\\Installer", 0,
                                           kReadView, &key));
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"QVSHAREDDIR", nullptr, nullptr, nullptr, &size));
    // A null result pointer is reported as an invalid parameter even though the subkey is also
    // missing, so this check comes before the lookup.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExW(key, u"Nothing", 0, kReadView, nullptr));
    HKEY sub = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(key, u"Nothing", 0, kReadView, &sub));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, kReadView, &sub));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    // The key is a raw HKEY, not a Key, so no destructor closes it again; after one close the
    // handle is stale for both closing and querying.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(key, u"Other", nullptr, nullptr, nullptr, &size));
    // Predefined hives need no opening and are never closed.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
}

TEST(Registry, DwordsBinaryValuesAndOverwrites) {
    setRegistryDword(HKEY_CURRENT_USER, "Software\\Test", "Count", 0x01020304);
    // An empty value name writes the key's default value, which is read back below through a null
    // name.
    setRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "", REG_BINARY, std::string("\0\1\2", 3));
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_READ, &key.h));
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.h, u"Count", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(0x01020304u, value);
    BYTE bytes[3] = {9, 9, 9};
    size = sizeof bytes;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.h, nullptr, nullptr, &type, bytes, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(0, std::memcmp(bytes, "\0\1\2", 3));
    // Writing "count" replaces the existing "Count" value instead of adding one, and the handle
    // opened earlier sees the new value.
    setRegistryDword(HKEY_CURRENT_USER, "Software\\Test", "count", 7);
    size = sizeof value;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.h, u"COUNT", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size));
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(qvplatform::testing::deleteRegistryValue(HKEY_CURRENT_USER, "Software\\Test", "Count"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.h, u"Count", nullptr, nullptr, nullptr, &size));
}

// Names are data, never paths: a value or key named like a relative path stays in its key.
TEST(Registry, NamesThatLookLikePathsStayInTheirKey) {
    // The key is named ".." under A, not resolved to A's parent, and the value name with slashes
    // and "%2e" is kept literally.
    setRegistryString(HKEY_LOCAL_MACHINE, "A\\..", "../B/%2e", "inside");
    setRegistryString(HKEY_LOCAL_MACHINE, "A", "../B/%2e", "outside");
    Key dots;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\..", 0, KEY_READ, &dots.h));
    std::u16string text;
    ASSERT_EQ(ERROR_SUCCESS, readString(dots.h, u"../B/%2e", text));
    EXPECT_EQ(std::u16string(u"inside") + u'\0', text);
    Key a;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &a.h));
    // Name matching ignores case here as well, including the letter inside "%2E", and still finds
    // the value of A rather than the one under its ".." subkey.
    ASSERT_EQ(ERROR_SUCCESS, readString(a.h, u"../b/%2E", text));
    EXPECT_EQ(std::u16string(u"outside") + u'\0', text);
    EXPECT_TRUE(qvplatform::testing::deleteRegistryKey(HKEY_LOCAL_MACHINE, "A"));
    HKEY gone = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &gone));
}

}  // namespace
