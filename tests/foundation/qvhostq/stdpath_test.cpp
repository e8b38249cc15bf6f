// System queries: the shared folder from the registry, shell folders, the system's folder below
// the common application-data folder, path trimming and one-level folder creation.
#include "foundation/qvhostq/stdpath.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/layer/root.h"
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/win32.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

namespace {

using qvtest::jsonMember;

// Registry key under HKEY_LOCAL_MACHINE that holds the QVSHAREDDIR value read by getSharedDir.
const char* const kInstallerKey = "SOFTWARE\\Quorvane\\Common\\Installer";

// Copies every unit, embedded NULs included, so comparisons also see the stored terminator.
std::u16string toU16(const qvhostq::WideBuffer& units) {
    return std::u16string(units.begin(), units.end());
}

// The result keeps the registry string's terminating NUL, which is why the expected value has one
// u'\0' appended.
TEST(SharedDir, ReadsTheValueAsStoredIncludingItsTerminator) {
    qvplatform::testing::setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", "C:\\Shared\\");
    qvhostq::WideBuffer out;
    qverr::Status status;
    qvhostq::getSharedDir(out, status);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_EQ(std::u16string(u"C:\\Shared\\") + u'\0', toU16(out));
}

TEST(SharedDir, ValueLongerThanTheFirstBufferIsReadCompletely) {
    // The path is 3 + 700 + 4 = 707 characters, more than the first buffer holds, so the value
    // must be read again into a larger buffer. With its terminator it fills 708 units, and its
    // last character 'd' sits at index 706.
    const std::string longPath = "C:\\" + std::string(700, 'x') + "\\end";
    qvplatform::testing::setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", longPath);
    qvhostq::WideBuffer out;
    qverr::Status status;
    qvhostq::getSharedDir(out, status);
    ASSERT_EQ(0, status.code()) << status.text();
    ASSERT_EQ(longPath.size() + 1, out.size());
    EXPECT_EQ(u'd', out[longPath.size() - 1]);
}

// Binary data of 801 bytes yields 400 wide units, which is 801 / 2 rounded down, so the odd
// trailing byte is not written past the end.
TEST(SharedDir, OddSizedValueDoesNotOverrunTheBuffer) {
    // A value of odd byte length (not a proper string) must fit the buffer the query is told of.
    qvplatform::testing::setRegistryValue(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", REG_BINARY,
                                          std::string(801, 'a'));
    qvhostq::WideBuffer out;
    qverr::Status status;
    qvhostq::getSharedDir(out, status);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_EQ(400u, out.size());
}

// Covers both failure points: a missing key, and a key that exists without the value. Each is
// queried twice to show that a repeated call fails in the same way.
TEST(SharedDir, MissingKeyOrValueIsResourceNotFoundEveryTime) {
    struct Case {
        bool createKey;
        const char* desc;
    };
    for (const Case& c : {Case{false, "RegOpenKeyEx failed"}, Case{true, "RegQueryValue failed"}}) {
        SCOPED_TRACE(c.desc);
        // Deleting first gives each case a clean start. The second case then recreates the key
        // empty, so only the value is absent.
        qvplatform::testing::deleteRegistryKey(HKEY_LOCAL_MACHINE, kInstallerKey);
        if (c.createKey) {
            qvplatform::testing::createRegistryKey(HKEY_LOCAL_MACHINE, kInstallerKey);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            qvhostq::WideBuffer out;
            qverr::Status status;
            qvhostq::getSharedDir(out, status);
            EXPECT_EQ(-52006, status.code());
            EXPECT_EQ("qvplomaerr_resourceNotFound", jsonMember(status.text(), "error_constant"));
            EXPECT_EQ("win32", jsonMember(status.text(), "internal_error.api"));
            EXPECT_EQ("2", jsonMember(status.text(), "internal_error.code"));
            // Only the presence of the message text is checked, not its wording.
            EXPECT_TRUE(jsonMember(status.text(), "internal_error.string").has_value()) << status.text();
            EXPECT_EQ(c.desc, jsonMember(status.text(), "qvhostq_debug.desc"));
            EXPECT_TRUE(out.empty());
        }
    }
}

// A negative code passed in stops the query before the registry is read, even though a value is
// stored.
TEST(SharedDir, AnErrorGivenInIsKeptAndNothingIsRead) {
    qvplatform::testing::setRegistryString(HKEY_LOCAL_MACHINE, kInstallerKey, "QVSHAREDDIR", "C:\\Shared");
    qverr::Status status;
    status.setCode(-1);
    qvhostq::WideBuffer out;
    qvhostq::getSharedDir(out, status);
    EXPECT_EQ(-1, status.code());
    EXPECT_TRUE(out.empty());
}

TEST(FolderPath, SystemAndCommonAppDataFolders) {
    qverr::Status status;
    qvhostq::WideBuffer system;
    // The folder buffer has a fixed size of 260 wide units, and the path ends at a NUL inside it,
    // which is why it is compared through data().
    qvhostq::getFolderPath(qvhostq::kFolderSystem, system, status);
    ASSERT_EQ(0, status.code()) << status.text();
    ASSERT_EQ(260u, system.size());
    EXPECT_EQ(u"\\Windows\\System32", std::u16string(system.data()));

    qvhostq::WideBuffer unknown;
    // An unknown folder id makes SHGetFolderPathW fail with E_INVALIDARG. The HRESULT is reported
    // as a signed 32-bit number, and no message string is attached.
    qvhostq::getFolderPath(0x7F, unknown, status);
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("hresult", jsonMember(status.text(), "internal_error.api"));
    EXPECT_EQ(std::to_string(static_cast<std::int32_t>(E_INVALIDARG)), jsonMember(status.text(), "internal_error.code"));
    EXPECT_FALSE(jsonMember(status.text(), "internal_error.string").has_value());
    EXPECT_EQ("SHGetFolderPathW failed", jsonMember(status.text(), "qvhostq_debug.desc"));
}

TEST(CommonAppDataDir, IsTheTrimmedFolderFollowedByTheSystemName) {
    qverr::Status status;
    // The old content makes visible that the target is replaced, not appended to, since the
    // expected result holds only the folder path.
    qvtpl::BasicString dir;
    dir.assign("previous content", status);
    qvhostq::getCommonAppDataDir(qvtxu::StringTarget{dir, status}, status);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_EQ("\\ProgramData\\Quorvane", std::string(dir.c_str()));
    // The size equals the C-string length, so the trimmed trailing NULs are really removed and not
    // merely hidden behind a terminator.
    EXPECT_EQ(std::string(dir.c_str()).size(), dir.size());  // no NUL left inside
}

TEST(TrimPath, RemovesSpaceNulAndBackslashesAtTheEndAndSpaceAtTheStart) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The first and sixth inputs pass explicit lengths because a plain literal would stop at the
    // first NUL. Whitespace of any kind is trimmed at both ends, backslashes only at the end, and
    // leading backslashes and inner spaces are kept.
    const Case cases[] = {
        {std::string("C:\\dir\\\0\0\0", 10), "C:\\dir"},
        {" \t C:\\dir \\ \r\n", "C:\\dir"},
        {"\\\\server\\", "\\\\server"},
        {"\\", ""},
        {"", ""},
        {std::string(" \v\f\0", 4), ""},
        {"  keep\\inner  spaces", "keep\\inner  spaces"},
    };
    for (const Case& c : cases) {
        qverr::Status status;
        qvtpl::BasicString text;
        // A length-based assign, so embedded NULs reach trimPath.
        text.assign(c.in.data(), c.in.size(), status);
        qvhostq::trimPath(text);
        EXPECT_EQ(c.out, std::string(text.c_str(), text.size())) << "input of " << c.in.size() << " bytes";
    }
}

TEST(CreateDirectory, NewExistingFileAndMissingParent) {
    const std::string base = qvplatform::hostPath("\\work");
    qvplatform::makeDirectories(base);
    // A plain file at a path that is later passed to createDirectory, to provoke the name
    // collision.
    qvtest::writeFile(base + "/plain", "x");

    qverr::Status status;
    // existed starts as true, so reading false after the first creation proves the function wrote
    // it.
    bool existed = true;
    qvhostq::createDirectory("\\work\\new", status, &existed);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_FALSE(existed);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("\\work\\new"));

    qvhostq::createDirectory("\\work\\new", status, &existed);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_TRUE(existed);
    qvhostq::createDirectory("\\work\\new", status, nullptr);  // no out-argument needed
    ASSERT_EQ(0, status.code());

    // A file in the way gives a name collision, and the debug record includes the requested path.
    qvhostq::createDirectory("\\work\\plain", status, &existed);
    EXPECT_EQ(-52013, status.code());
    EXPECT_EQ("qvplomaerr_objectNameCollision", jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("183", jsonMember(status.text(), "internal_error.code"));
    EXPECT_EQ("path exist but not a dir", jsonMember(status.text(), "qvhostq_debug.desc"));
    EXPECT_EQ("\\work\\plain", jsonMember(status.text(), "qvhostq_debug.path"));

    qverr::Status missing;
    // Only one level is created: a missing parent is reported as resource not found rather than
    // created.
    qvhostq::createDirectory("\\work\\absent\\child", missing, &existed);
    EXPECT_EQ(-52006, missing.code());
    EXPECT_EQ("3", jsonMember(missing.text(), "internal_error.code"));
    EXPECT_EQ("parent not found", jsonMember(missing.text(), "qvhostq_debug.desc"));
}

TEST(CreateDirectory, NonAsciiNamesAreCreatedFromUtf8) {
    qverr::Status status;
    // The string is split so that the 'e' of "es" is not read as another hex digit of the escape
    // before it.
    qvhostq::createDirectory("\\Donn\xC3\xA9" "es", status, nullptr);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"\\Donn\u00E9es"));
}

}  // namespace
