// The mapping of the library's own codes into the driver's ranges, and the host language.
#include "foundation/qvyzl/yzlate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/standins/gvrt/gvrt.h"
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

namespace {

// Turns a 32-bit pattern into the int32 it stands for, so the table can write mapped codes in hex.
constexpr std::int32_t c(std::uint32_t bits) {
    return static_cast<std::int32_t>(bits);
}

// For each range, both ends must be mapped and the codes just outside must come back unchanged.
TEST(MapStatusCode, EveryRangeEdgeAndItsNeighbours) {
    struct Case {
        std::int32_t in;
        std::int32_t out;
    };
    // The library's own codes map in ascending offsets: -52003 lies 3 past -52000 and becomes
    // 0xBFFA9403. The warning 52000 becomes 0x3FFA9400, which differs from its error only in the
    // top bit. In the seven rows, the code nearest zero takes the top of its block and each step
    // away subtracts one, so -50000 gives 0xBFFA67FF and -50003 gives 0xBFFA67FC.
    const Case cases[] = {
        // The library's own codes: errors and (not negated) warnings.
        {-52000, c(0xBFFA9400u)}, {-52003, c(0xBFFA9403u)}, {-52005, c(0xBFFA9405u)}, {-52006, c(0xBFFA9406u)},
        {-52008, c(0xBFFA9408u)}, {-52013, c(0xBFFA940Du)}, {-52256, c(0xBFFA9500u)}, {-52257, -52257},
        {-51999, -51999},         {52000, c(0x3FFA9400u)},  {52003, c(0x3FFA9403u)},  {52256, c(0x3FFA9500u)},
        {52257, 52257},           {51999, 51999},
        // Row 1
        {-223899, c(0xBFFA479Cu)}, {-223800, c(0xBFFA47FFu)}, {-223900, -223900}, {-223799, -223799},
        {223800, c(0x4005B801u)}, {223899, c(0x4005B864u)}, {223799, 223799}, {223900, 223900},
        // Row 2
        {-224699, c(0xBFFA4738u)}, {-224600, c(0xBFFA479Bu)}, {-224700, -224700}, {-224599, -224599},
        {224600, c(0x4005B865u)}, {224699, c(0x4005B8C8u)}, {224599, 224599}, {224700, 224700},
        // Row 3
        {-201023, c(0xBFFA4800u)}, {-200000, c(0xBFFA4BFFu)}, {-201024, -201024}, {-199999, -199999},
        {200000, c(0x4005B401u)}, {201023, c(0x4005B800u)}, {199999, 199999}, {201024, 201024},
        // Row 4 (the core conversions' -50003 and -50175 among them)
        {-51023, c(0xBFFA6400u)}, {-50000, c(0xBFFA67FFu)}, {-51024, -51024}, {-49999, -49999},
        {-50003, c(0xBFFA67FCu)}, {-50175, c(0xBFFA6750u)},
        {50000, c(0x40059801u)}, {51023, c(0x40059C00u)}, {49999, 49999}, {51024, 51024},
        // Row 5
        {-89999, c(0xBFFA6830u)}, {-88000, c(0xBFFA6FFFu)}, {-90000, -90000}, {-87999, -87999},
        {88000, c(0x40059001u)}, {89999, c(0x400597D0u)}, {87999, 87999}, {90000, 90000},
        // Row 6
        {-10999, c(0xBFFA6018u)}, {-10000, c(0xBFFA63FFu)}, {-11000, -11000}, {-9999, -9999},
        {10000, c(0x40059C01u)}, {10999, c(0x40059FE8u)}, {9999, 9999}, {11000, 11000},
        // Row 7
        {-309799, c(0xBFFA7001u)}, {-309700, c(0xBFFA7064u)}, {-309800, -309800}, {-309699, -309699},
        {309700, c(0x40058F9Cu)}, {309799, c(0x40058FFFu)}, {309699, 309699}, {309800, 309800},
        // Everything else is left alone.
        {0, 0}, {1, 1}, {-1, -1}, {c(0xBFFA0001u), c(0xBFFA0001u)}, {c(0xBFFA914Eu), c(0xBFFA914Eu)},
        {c(0xBFFA915Cu), c(0xBFFA915Cu)}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.out, qvyzl::mapStatusCode(k.in)) << "code " << k.in;
    }
}

TEST(MapStatusCode, WarningsAreTheNegationOfTheirErrorsInTheSevenRows) {
    for (std::int32_t code : {-223850, -224650, -200500, -50500, -89000, -10500, -309750}) {
        // In these rows a warning is the two's complement of its error; for example, 223800 gives
        // 0x4005B801, the negation of 0xBFFA47FF, which is what -223800 maps to.
        EXPECT_EQ(-qvyzl::mapStatusCode(code), qvyzl::mapStatusCode(-code)) << code;
    }
}

TEST(HostLanguage, EnglishWithoutARuntime) {
    // With no gvrt installed, the host language is 0.
    EXPECT_EQ(0, qvyzl::getHostLanguage());
}

TEST(HostLanguage, TheRuntimesLanguageNameComparedExactly) {
    qvtest::installStandin("gvrt");
    // The test's own reference keeps the runtime loaded so its control functions stay reachable
    // while getHostLanguage runs.
    HMODULE runtime = LoadLibraryA("gvrt.dll");
    ASSERT_NE(nullptr, runtime);
    auto setLanguage = reinterpret_cast<QvsimGvrtSetLanguageFn>(GetProcAddress(runtime, "qvsim_gvrtSetLanguage"));
    auto liveHandles = reinterpret_cast<QvsimGvrtLiveHandlesFn>(GetProcAddress(runtime, "qvsim_gvrtLiveHandles"));
    struct Case {
        const char* name;
        std::int32_t code;
    };
    // Only the five exact names give a non-zero code; another case, a prefix, a longer name, the
    // empty string, and any other language all give 0.
    for (const Case& k : {Case{"French", 1}, Case{"German", 2}, Case{"Japanese", 3}, Case{"Korean", 4},
                          Case{"ChineseS", 5}, Case{"English", 0}, Case{"Italian", 0}, Case{"french", 0},
                          Case{"Frenc", 0}, Case{"ChineseST", 0}, Case{"", 0}}) {
        setLanguage(k.name);
        EXPECT_EQ(k.code, qvyzl::getHostLanguage()) << k.name;
        // Each query frees the handle it used for the language text, so no handle stays live
        // between rounds.
        EXPECT_EQ(0, liveHandles()) << "the language text's handle is freed";
    }
    FreeLibrary(runtime);
}

}  // namespace
