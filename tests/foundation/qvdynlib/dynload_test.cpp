// Loading libraries by UTF-8 path and resolving their functions, with the failures' elaborations.
#include "foundation/qvdynlib/dynload.h"

#include <gtest/gtest.h>

#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

namespace {

using qvtest::jsonMember;

TEST(DynLoad, LoadsAnInstalledLibraryAndResolvesItsFunctions) {
    qvtest::installStandin("qvsimtest");
    qverr::Status status;
    HMODULE module = qvdynlib_load("qvsimtest.dll", status);
    ASSERT_NE(nullptr, module) << status.text();
    // qvdynlib_symbol returns an untyped address, so the cast must match the exported function's
    // signature (two ints in, int out), or the call below is undefined.
    auto add = reinterpret_cast<int (*)(int, int)>(qvdynlib_symbol(module, "qvsimtest_add", status));
    ASSERT_NE(nullptr, add) << status.text();
    EXPECT_EQ(5, add(2, 3));
    EXPECT_EQ(0, status.code());

    // A name the module does not export gives null and turns the status into an error, and its
    // JSON elaboration names the symbol that was looked up.
    EXPECT_EQ(nullptr, qvdynlib_symbol(module, "qvsimtest_missing", status));
    EXPECT_EQ(-52005, status.code());
    EXPECT_EQ("qvplomaerr_invalidParameter", jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("failed to qvdynlib_load library", jsonMember(status.text(), "qvdynlib_debug.debug"));
    EXPECT_EQ("qvsimtest_missing", jsonMember(status.text(), "qvdynlib_debug.qvdynlib_symbol"));
    EXPECT_EQ("127", jsonMember(status.text(), "internal_error.code"));

    // Later calls with the error do nothing.
    EXPECT_EQ(nullptr, qvdynlib_symbol(module, "qvsimtest_add", status));
    // The symbol recorded is still the one from the first failure, so the earlier elaboration was
    // neither overwritten nor extended.
    EXPECT_EQ("qvsimtest_missing", jsonMember(status.text(), "qvdynlib_debug.qvdynlib_symbol"));
    // The status never takes ownership of the module, so the test releases the handle itself.
    FreeLibrary(module);
}

TEST(DynLoad, MissingLibraryNamesThePath) {
    qverr::Status status;
    // The path keeps its backslashes, and the status records it byte for byte under
    // qvdynlib_debug.path.
    EXPECT_EQ(nullptr, qvdynlib_load("\\Windows\\System32\\absent.dll", status));
    EXPECT_EQ(-52005, status.code());
    EXPECT_EQ("\\Windows\\System32\\absent.dll", jsonMember(status.text(), "qvdynlib_debug.path"));
    EXPECT_EQ("failed to qvdynlib_load library", jsonMember(status.text(), "qvdynlib_debug.debug"));
    EXPECT_EQ("win32", jsonMember(status.text(), "internal_error.api"));
    EXPECT_EQ("126", jsonMember(status.text(), "internal_error.code"));
    // The debug object comes before the operating-system error.
    const std::string text = status.text();
    // find returns where each key first occurs, so this compares where the two members start in
    // the serialized text.
    EXPECT_LT(text.find("qvdynlib_debug"), text.find("internal_error"));
}

TEST(DynLoad, AbsolutePathIsLoaded) {
    qvtest::installStandin("qvsimtest");
    qverr::Status status;
    HMODULE module = qvdynlib_load("\\Windows\\System32\\qvsimtest.dll", status);
    ASSERT_NE(nullptr, module) << status.text();
    FreeLibrary(module);
}

}  // namespace
