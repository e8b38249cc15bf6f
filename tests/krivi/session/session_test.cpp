// The per-session object kept in the hidden engine attribute "QVTAVRELREMOTE_ATTR_SESSION_PTR".
#include <gtest/gtest.h>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "krivi/session/Session.h"
#include "tests/krivi/engine_control.h"

namespace {

using qvtest::EngineControl;
using Definition = qvtavrelremote::SessionAttributeDefinition;

// The per-session object is registered under this id. A lookup also compares the attribute's name
// with kName, so the id alone never finds it (see TheAttributeMustCarryExactlyTheName).
constexpr ViAttr kId = 1200255;
constexpr const char* kName = "QVTAVRELREMOTE_ATTR_SESSION_PTR";

class PerSessionObject : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installStandin("qvivi");
        vi = qvtest::openEngineSession();
        // Zero is the handle these tests use for "no session" (see none(0)). A failed open stops
        // the test here instead of running every check against the refused case.
        ASSERT_NE(0u, vi);
        engine = std::make_unique<EngineControl>();
    }

    // Expects getAttributePointer for the session attribute to refuse the wrapper's session with
    // 0xBFFA1190 and its fixed elaboration.
    static void expectRefused(krivi::IviWrapperInterface& wrapper) {
        // getSessionPointer must throw. Reaching the next line records a failure instead of
        // returning quietly.
        try {
            krivi::SessionBase::getSessionPointer(wrapper);
            ADD_FAILURE() << "no exception";
        } catch (const qverr::Exception& e) {
            EXPECT_EQ(static_cast<ViStatus>(0xBFFA1190u), e.code());
            std::string constant;
            std::string file;
            int line = 0;
            // The elaboration is parsed into the constant, the source file and the line. All three
            // are compared with fixed values, so moving the throw within SessionBase.cpp changes
            // the expected line.
            ASSERT_TRUE(qvtest::parseStandardElaboration(e.what(), constant, file, line)) << e.what();
            EXPECT_EQ("(-1074130544L)", constant);
            EXPECT_EQ("krivi/session/SessionBase.cpp", file);
            EXPECT_EQ(76, line);
        }
    }

    ViSession vi = 0;
    std::unique_ptr<EngineControl> engine;
};

TEST_F(PerSessionObject, IsFoundThroughItsSessionUntilDestroyed) {
    // The language 2 and the flag true given to makeSession come back unchanged through language()
    // and hostEntry().
    auto session = krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 2, true);
    EXPECT_EQ(vi, session->wrapper().getSession());
    EXPECT_EQ(2, session->language());
    EXPECT_TRUE(session->hostEntry());

    krivi::IviWrapper lookup(vi);
    EXPECT_TRUE(krivi::SessionBase::attributeExists(lookup, kId, kName));
    EXPECT_EQ(session.get(), krivi::SessionBase::getSessionPointer(lookup));
    EXPECT_EQ(session.get(), krivi::SessionBase::getAttributePointer(lookup, Definition::id, Definition::name));
    // Flags start at 0, so a failed read cannot pass the exact comparison that follows.
    IviAttrFlags flags = 0;
    ASSERT_EQ(0, lookup.getAttributeFlags(kId, &flags));
    EXPECT_EQ(0x18, flags);
    EXPECT_EQ(VI_FALSE, lookup.attributeWasSetByUser(nullptr, kId));

    // Destroying the object removes the attribute but closes nothing. The engine still reports the
    // session as available and counts one open session.
    session.reset();
    EXPECT_FALSE(krivi::SessionBase::attributeExists(lookup, kId, kName));
    expectRefused(lookup);
    // The engine session itself stays open.
    EXPECT_EQ(VI_TRUE, lookup.sessionIsAvailable());
    EXPECT_EQ(1, engine->openSessions());
}

TEST_F(PerSessionObject, ASessionThatIsNotOneOfOursIsRefused) {
    krivi::IviWrapper none(0);
    // The counters are read before the call so the checks below can prove that session 0 is
    // refused without any engine call.
    const int64_t available = engine->calls("Ivi_SessionIsAvailable");
    const int64_t names = engine->calls("Ivi_GetAttributeName");
    EXPECT_FALSE(krivi::SessionBase::attributeExists(none, kId, kName));
    EXPECT_EQ(available, engine->calls("Ivi_SessionIsAvailable"));
    EXPECT_EQ(names, engine->calls("Ivi_GetAttributeName"));
    expectRefused(none);

    // A session without the attribute, and a closed session.
    krivi::IviWrapper plain(vi);
    expectRefused(plain);
    // The handle is opened and then disposed, so the wrapper holds a number the engine no longer
    // knows.
    ViSession closed = qvtest::openEngineSession();
    ASSERT_EQ(0, Ivi_Dispose(closed));
    krivi::IviWrapper stale(closed);
    expectRefused(stale);
}

TEST_F(PerSessionObject, TheAttributeMustCarryExactlyTheName) {
    krivi::IviWrapper lookup(vi);
    int anchor = 0;
    const char* const others[] = {"QVTAVRELREMOTE_ATTR_SESSION_PTR_2", "qvtavrelremote_attr_session_ptr", "OTHER"};
    // Each name is added under kId and deleted again at the end of the loop, so the next name can
    // reuse the id. The second name differs from kName only in case, so the name comparison is
    // case-sensitive.
    for (const char* other : others) {
        ASSERT_EQ(0, lookup.addAttributeViAddr(kId, other, &anchor, IVI_VAL_HIDDEN, nullptr, nullptr));
        EXPECT_FALSE(krivi::SessionBase::attributeExists(lookup, kId, kName)) << other;
        EXPECT_TRUE(krivi::SessionBase::attributeExists(lookup, kId, other)) << other;
        expectRefused(lookup);
        ASSERT_EQ(0, lookup.deleteAttribute(kId));
    }
}

TEST_F(PerSessionObject, AnAttributeThatHoldsNoObjectYetIsRefused) {
    // The state of a session while its per-session object registers itself: the attribute
    // exists with its default value (null), the object's address is not stored yet.
    krivi::IviWrapper lookup(vi);
    // The null value stands for the attribute's default. attributeExists is true, yet the stored
    // pointer is null and getSessionPointer refuses it.
    ASSERT_EQ(0, lookup.addAttributeViAddr(kId, kName, nullptr, IVI_VAL_HIDDEN, nullptr, nullptr));
    EXPECT_TRUE(krivi::SessionBase::attributeExists(lookup, kId, kName));
    EXPECT_EQ(nullptr, krivi::SessionBase::getAttributePointer(lookup, Definition::id, Definition::name));
    expectRefused(lookup);
}

TEST_F(PerSessionObject, AFailedConstructionLeavesNoAttribute) {
    // The set fails: the attribute that was added is deleted again.
    engine->force("Ivi_SetAttributeViAddr", ivierrors::ERR_INSTR_SPECIFIC);
    // After the forced set fails, the engine no longer has the attribute, so the attribute added
    // first has been removed again.
    EXPECT_THROW(krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 0, false), qverr::Exception);
    EXPECT_EQ(VI_FALSE, Ivi_AttributeIsAvailable(vi, kId));

    // The add fails: nothing is deleted.
    const int64_t deletes = engine->calls("Ivi_DeleteAttribute");
    engine->force("Ivi_AddAttributeViAddr", ivierrors::ERR_OUT_OF_MEMORY);
    try {
        krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 0, false);
        ADD_FAILURE() << "no exception";
    } catch (const qverr::Exception& e) {
        // The engine's error code reaches the caller unchanged. The delete count taken just before
        // shows that nothing was deleted.
        EXPECT_EQ(ivierrors::ERR_OUT_OF_MEMORY, e.code());
    }
    EXPECT_EQ(deletes, engine->calls("Ivi_DeleteAttribute"));

    // Registered twice on one session: the second object is refused and the first stays.
    auto first = krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 1, false);
    // A second makeSession on the same session throws, and the lookup still returns the first
    // object.
    EXPECT_THROW(krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 0, false), qverr::Exception);
    krivi::IviWrapper lookup(vi);
    EXPECT_EQ(first.get(), krivi::SessionBase::getSessionPointer(lookup));
}

TEST_F(PerSessionObject, DestructionSwallowsAFailedDeletion) {
    auto session = krivi::makeSession(std::make_unique<krivi::IviWrapper>(vi), 0, false);
    engine->force("Ivi_DeleteAttribute", ivierrors::ERR_INSTR_SPECIFIC);
    // The forced delete failure must not leave the destructor as an exception.
    EXPECT_NO_THROW(session.reset());

    // The attribute the engine kept does not lead to the destroyed object.
    krivi::IviWrapper lookup(vi);
    ASSERT_TRUE(krivi::SessionBase::attributeExists(lookup, kId, kName));
    expectRefused(lookup);
    // The attribute is still there, yet the language lookup falls back to the default (here 3) and
    // does not read the destroyed object.
    krivi::LanguageAccessor::instance().setDefaultLanguage(3);
    EXPECT_EQ(3, krivi::LanguageAccessor::instance().getLanguage(lookup));
}

}  // namespace
