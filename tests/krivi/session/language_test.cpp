// The error-text language: the process default taken from the host's run-time while the library
// loads, its replacement, and the language of a session's per-session object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "krivi/session/Session.h"
#include "platform/standins/gvrt/gvrt.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/qvprocess.h"

namespace {

using krivi::LanguageAccessor;

constexpr ViAttr kId = 1200255;

// Installs the run-time stand-in `target` as "gvrt.dll", loads it and sets its language.
bool loadRuntime(const char* target, const char* language) {
    qvtest::installStandin(target, "gvrt");
    HMODULE runtime = LoadLibraryA("gvrt.dll");
    if (runtime == nullptr) {
        return false;
    }
    if (language != nullptr) {
        auto set = reinterpret_cast<QvsimGvrtSetLanguageFn>(GetProcAddress(runtime, "qvsim_gvrtSetLanguage"));
        if (set == nullptr) {
            return false;
        }
        set(language);
    }
    return true;
}

TEST(DefaultLanguage, IsEnglishWhenTheProgramHasNoHostRuntime) {
    krivi::IviWrapper noSession(0);
    EXPECT_EQ(0, LanguageAccessor::instance().getLanguage(noSession));
    EXPECT_EQ(0, LanguageAccessor().getLanguage(noSession));
}

TEST(DefaultLanguage, IsTheHostRuntimesLanguageWhenItIsOneOfTheSix) {
    ASSERT_TRUE(loadRuntime("gvrt", "English"));
    HMODULE runtime = GetModuleHandleA("gvrt.dll");
    auto set = reinterpret_cast<QvsimGvrtSetLanguageFn>(GetProcAddress(runtime, "qvsim_gvrtSetLanguage"));
    const struct {
        const char* name;
        int32_t code;
    } cases[] = {{"French", 1}, {"German", 2},  {"Japanese", 3}, {"Korean", 4},    {"ChineseS", 5},
                 {"English", 0}, {"german", 0}, {"Chinese", 0},  {"Germany", 0}, {"", 0}};
    krivi::IviWrapper noSession(0);
    for (const auto& c : cases) {
        set(c.name);
        EXPECT_EQ(c.code, LanguageAccessor().getLanguage(noSession)) << c.name;
    }
    // The process's accessor asked once, while the program loaded, when there was no run-time.
    EXPECT_EQ(0, LanguageAccessor::instance().getLanguage(noSession));
}

TEST(DefaultLanguageDeathTest, AHostRuntimeWithoutTheLanguageEntryEndsTheProcess) {
    EXPECT_EXIT(
        {
            if (!loadRuntime("gvrt_nolang", nullptr)) {
                std::exit(3);
            }
            LanguageAccessor accessor;
        },
        ::testing::ExitedWithCode(1), "Fatal Error: .*\"GvLanguageText\"");
}

// The process's accessor of a program in which the run-time is present while the library loads.
TEST(DefaultLanguage, IsTakenFromTheHostRuntimeWhileTheLibraryLoads) {
    const struct {
        const char* target;    // run-time stand-in installed as gvrt.dll (null: none)
        const char* language;  // its language
        const char* line;      // what the program prints
        int exitCode;
    } cases[] = {
        {nullptr, nullptr, "language=0 asked=0", 0},
        {"gvrt", "German", "language=2 asked=1", 0},
        {"gvrt", "ChineseS", "language=5 asked=1", 0},
        {"gvrt", "Klingon", "language=0 asked=1", 0},
        {"gvrt_nolang", "German", "<eof>", 1},  // the fatal path, before main
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target != nullptr ? c.target : "no run-time") + " " +
                     (c.language != nullptr ? c.language : ""));
        std::vector<std::string> args;
        if (c.target != nullptr) {
            qvtest::installStandin(c.target, "gvrt");
            args.push_back(c.language);
        }
        qvtest::HelperProcess program("qvtest_load_language", args);
        EXPECT_EQ(c.line, program.readLine());
        EXPECT_EQ(c.exitCode, program.wait());
    }
}

class SessionLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installStandin("qvivi");
        engine = std::make_unique<qvtest::EngineControl>();
    }

    std::unique_ptr<qvtest::EngineControl> engine;
};

TEST_F(SessionLanguage, APerSessionObjectsLanguageWinsOverTheDefault) {
    LanguageAccessor& accessor = LanguageAccessor::instance();
    const ViSession own = qvtest::openEngineSession();
    const ViSession plain = qvtest::openEngineSession();
    auto session = krivi::makeSession(std::make_unique<krivi::IviWrapper>(own), 1, false);
    krivi::IviWrapper ownWrapper(own);
    krivi::IviWrapper plainWrapper(plain);
    krivi::IviWrapper noSession(0);
    krivi::IviWrapper closed(plain + 1000);

    EXPECT_EQ(1, accessor.getLanguage(ownWrapper));
    EXPECT_EQ(0, accessor.getLanguage(plainWrapper));

    accessor.setDefaultLanguage(5);
    EXPECT_EQ(1, accessor.getLanguage(ownWrapper));
    EXPECT_EQ(5, accessor.getLanguage(plainWrapper));
    EXPECT_EQ(5, accessor.getLanguage(noSession));
    EXPECT_EQ(5, accessor.getLanguage(closed));

    // An attribute of that id under another name is not a per-session object.
    int anchor = 0;
    ASSERT_EQ(0, plainWrapper.addAttributeViAddr(kId, "OTHER_LIBRARY_SESSION_PTR", &anchor, IVI_VAL_HIDDEN, nullptr,
                                                 nullptr));
    EXPECT_EQ(5, accessor.getLanguage(plainWrapper));

    // Stored unchecked: a code no translator takes is still the default.
    accessor.setDefaultLanguage(6);
    EXPECT_EQ(6, accessor.getLanguage(noSession));
    EXPECT_EQ(1, accessor.getLanguage(ownWrapper));

    // Once the per-session object is gone, the session has the default.
    session.reset();
    EXPECT_EQ(6, accessor.getLanguage(ownWrapper));
}

TEST_F(SessionLanguage, ASessionWhoseObjectIsStillRegisteringHasTheDefault) {
    // While a per-session object registers itself, its session already has the attribute (made
    // with its default, null) but not yet the object's address.
    LanguageAccessor& accessor = LanguageAccessor::instance();
    accessor.setDefaultLanguage(4);
    const ViSession vi = qvtest::openEngineSession();
    krivi::IviWrapper wrapper(vi);
    ASSERT_EQ(0, wrapper.addAttributeViAddr(kId, "QVTAVRELREMOTE_ATTR_SESSION_PTR", nullptr, IVI_VAL_HIDDEN, nullptr,
                                            nullptr));
    ASSERT_TRUE(krivi::SessionBase::attributeExists(wrapper, kId, "QVTAVRELREMOTE_ATTR_SESSION_PTR"));
    EXPECT_EQ(4, accessor.getLanguage(wrapper));
}

}  // namespace
