// Translator sessions: the cache, the registered list, the translator library loaded from the
// system folder at most once per session (its absence remembered), and the library's
// translator "yzlator_qvTavrel" through the stand-in qvxlator.dll.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/qvxlator/qvxlator.h"
#include "platform/standins/qvxlator/qvxlator.h"
#include "platform/win32/win32.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

namespace {

using qvtest::jsonMember;
using SessionPtr = std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter>;

// A translator registered by this test program, with dynamic descriptions only.
char* echoDynamic(qvxlator::XlatorOps*, const char* elaboration, std::uint32_t language, const char* format,
                  qvxlator::AllocateFn allocate, void* context, qverr::Status* status) {
    // Echoes its inputs as JSON so the test can see what the session passed; for the elaboration
    // {"translator" : "test_echo"} the length is 28, and the session supplies the format json1,
    // which gives the text expected below.
    const std::string text = std::string("{\"format\":\"") + format + "\",\"language\":" +
                             std::to_string(language) + ",\"length\":" + std::to_string(std::strlen(elaboration)) + "}";
    // The memory comes from the allocator the session hands in, one byte longer for the
    // terminator, and the test later frees the result with std::free.
    char* out = static_cast<char*>(allocate(nullptr, text.size() + 1, context, status));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
// Counts echoDestroy calls; the test resets it and expects it to rise only when the session goes
// away.
int g_echoDestroyed = 0;
void echoDestroy(qvxlator::XlatorOps*) {
    ++g_echoDestroyed;
}
// Every session gets this same table; its third entry is null, which is why getStaticDesc on
// test_echo fails with -52006, while the fourth answers dynamic descriptions.
qvxlator::XlatorOps g_echoOps = {32, echoDestroy, nullptr, echoDynamic};
int g_echoMade = 0;
// Checks that it receives the node's own name and context strings, counts its calls, and hands out
// the shared table unless the status it gets already holds an error.
qvxlator::XlatorOps* echoFactory(const char* name, const char* context, qverr::Status& status) {
    EXPECT_STREQ("test_echo", name);
    EXPECT_STREQ("{\"ctx\":1}", context);
    ++g_echoMade;
    return status.isError() ? nullptr : &g_echoOps;
}
qvxlator::RegisteredXlator g_echoNode{nullptr, nullptr, "test_echo", "{\"ctx\":1}", echoFactory};
struct RegisterEcho {
    // Runs during static initialisation, so test_echo is registered before any test starts; its
    // place relative to the built-in entry depends on initialisation order.
    RegisterEcho() { qvxlator::registerXlator(g_echoNode); }
} g_registerEcho;

// The SessionDeleter destroys the session when it leaves scope, and the translators it made go
// with it; EXPECT is used because ASSERT cannot appear in a function that returns a value.
SessionPtr newSession() {
    qverr::Status status;
    SessionPtr session(qvxlator::createSession(status));
    EXPECT_EQ(0, status.code());
    return session;
}

// A control function of the stand-in, through a reference of the test's own (released at once,
// so the session's reference decides whether the library stays loaded).
template <typename Fn>
struct Control {
    HMODULE module = LoadLibraryA("qvxlator.dll");
    Fn fn(const char* name) const { return reinterpret_cast<Fn>(GetProcAddress(module, name)); }
    ~Control() {
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
};

TEST(RegisteredXlators, HoldTheBuiltInAndEveryRegistrationWithItsBackLink) {
    const qvxlator::RegisteredXlator* first = qvxlator::firstRegisteredXlator();
    ASSERT_NE(nullptr, first);
    // Registration order follows static initialisation, so only the relative order is fixed.
    int seen = 0;
    for (const qvxlator::RegisteredXlator* node = first; node != nullptr; node = node->next) {
        // Each node's backLink must address a pointer that currently holds that same node.
        EXPECT_EQ(node, *node->backLink);
        // Bit 1 marks the built-in translator and bit 2 the test's, so 3 means both were found,
        // whatever their order and whatever else is registered.
        seen |= std::strcmp(node->name, "qvxlator_default") == 0 ? 1 : 0;
        seen |= std::strcmp(node->name, "test_echo") == 0 ? 2 : 0;
    }
    EXPECT_EQ(3, seen);
}

TEST(TranslatorSession, RegisteredTranslatorsAreMadeOnceAndNeverLoadTheLibrary) {
    // The counters are global, so they are reset here to make the counts this test's alone.
    g_echoMade = 0;
    g_echoDestroyed = 0;
    {
        SessionPtr session = newSession();
        qverr::Status status;
        qvxlator::XlatorOps* builtIn = session->getXlator("qvxlator_default", status);
        ASSERT_NE(nullptr, builtIn);
        EXPECT_EQ(builtIn, session->getXlator("qvxlator_default", status));
        EXPECT_EQ(&g_echoOps, session->getXlator("test_echo", status));
        EXPECT_EQ(&g_echoOps, session->getXlator("test_echo", status));
        EXPECT_EQ(0, status.code());
        EXPECT_EQ(1, g_echoMade) << "the cache spares the second factory call";
        // Neither the built-in nor a registered translator causes the translator library to be
        // loaded.
        EXPECT_FALSE(session->libraryLoaded());

        // Dynamic descriptions go to the translator the elaboration names.
        char* dyn = session->getDynamicDesc("{\"translator\" : \"test_echo\"}", 4, status);
        ASSERT_NE(nullptr, dyn) << status.text();
        // The session passes the format json1 and the language 4 through unchanged, and 28 is the
        // byte length of the elaboration above.
        EXPECT_STREQ("{\"format\":\"json1\",\"language\":4,\"length\":28}", dyn);
        std::free(dyn);
        // Freeing the description leaves the translator in the session's cache.
        EXPECT_EQ(0, g_echoDestroyed);
    }
    EXPECT_EQ(1, g_echoDestroyed) << "destroying the session destroys its translators";
}

TEST(TranslatorSession, TranslatorsWithoutTheAskedDescription) {
    SessionPtr session = newSession();
    qverr::Status status;
    // Asks for code 1 in language 0 from test_echo, which has no static entry; the failure text is
    // JSON whose qvxlator_debug member names the missing operation and the translator.
    EXPECT_EQ(nullptr, session->getStaticDesc(1, "test_echo", 0, status));
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("xlator doesn't support getStaticDesc", jsonMember(status.text(), "qvxlator_debug.debug"));
    EXPECT_EQ("test_echo", jsonMember(status.text(), "qvxlator_debug.xlatorName"));

    qverr::Status dynamic;
    // The built-in translator has the opposite gap: it has no dynamic descriptions.
    EXPECT_EQ(nullptr, session->getDynamicDesc("{\"translator\":\"qvxlator_default\"}", 0, dynamic));
    EXPECT_EQ(-52006, dynamic.code());
    EXPECT_EQ("xlator doesn't support getDynamicDesc", jsonMember(dynamic.text(), "qvxlator_debug.debug"));
    EXPECT_EQ("qvxlator_default", jsonMember(dynamic.text(), "qvxlator_debug.xlatorName"));
}

TEST(TranslatorSession, DynamicDescriptionNeedsATranslatorName) {
    SessionPtr session = newSession();
    // A missing key, an empty name, a number in place of a string, and text that is not JSON all
    // fail the same way, and the elaboration is copied into the failure under qvxlator_debug.json.
    for (const char* elaboration : {"{}", "{\"translator\":\"\"}", "{\"translator\":5}", "not json"}) {
        qverr::Status status;
        EXPECT_EQ(nullptr, session->getDynamicDesc(elaboration, 0, status));
        EXPECT_EQ(-52006, status.code()) << elaboration;
        EXPECT_EQ("could not find translator key in json", jsonMember(status.text(), "qvxlator_debug.debug"));
        EXPECT_EQ(elaboration, jsonMember(status.text(), "qvxlator_debug.json"));
    }
}

TEST(TranslatorLibrary, MissingLibraryIsRememberedForTheSessionsLifetime) {
    SessionPtr session = newSession();
    qverr::Status first;
    EXPECT_EQ(nullptr, session->getXlator("yzlator_qvTavrel", first));
    EXPECT_EQ(-52005, first.code());
    EXPECT_EQ("\\Windows\\System32\\qvxlator.dll", jsonMember(first.text(), "qvdynlib_debug.path"));
    EXPECT_EQ("126", jsonMember(first.text(), "internal_error.code"));

    // Installed afterwards: the session does not look again, and says the same.
    qvtest::installStandin("qvxlator");
    // The second request returns the failure remembered from the first, with the same code and the
    // same text, and makes no new load attempt.
    qverr::Status second;
    EXPECT_EQ(nullptr, session->getXlator("yzlator_qvTavrel", second));
    EXPECT_EQ(first.code(), second.code());
    EXPECT_STREQ(first.text(), second.text());
    EXPECT_FALSE(session->libraryLoaded());
    // The built-in translator still works in that session.
    qverr::Status builtIn;
    // The remembered absence affects only translators that come from the library.
    EXPECT_NE(nullptr, session->getXlator("qvxlator_default", builtIn));

    // A new session loads the library.
    SessionPtr fresh = newSession();
    qverr::Status status;
    EXPECT_NE(nullptr, fresh->getXlator("yzlator_qvTavrel", status)) << status.text();
    EXPECT_TRUE(fresh->libraryLoaded());
}

TEST(TranslatorLibrary, TranslatorOfTheLibraryDescribesCodesAndElaborations) {
    qvtest::installStandin("qvxlator");
    SessionPtr session = newSession();
    qverr::Status status;
    // Languages 0 and 1 give the English and French texts of one code; the two calls share a
    // status, so an error from either shows in the assertion's message.
    char* english = session->getStaticDesc(QVXLATOR_SIM_CODE_INVALID_PARAMETER, "yzlator_qvTavrel", 0, status);
    char* french = session->getStaticDesc(QVXLATOR_SIM_CODE_INVALID_PARAMETER, "yzlator_qvTavrel", 1, status);
    ASSERT_NE(nullptr, english) << status.text();
    ASSERT_NE(nullptr, french);
    EXPECT_STREQ("A parameter is not valid.", english);
    EXPECT_STREQ("Un param\xC3\xA8tre n'est pas valide.", french);
    std::free(english);
    std::free(french);

    // The ordered_data items become the dynamic section: kUsageTypeChannelName becomes the key
    // Channel name with the value 7, and the elaboration item carries its usage name; the debug
    // section lists error_constant, file and line, so item 2 holds 12.
    const char* elaboration =
        "{\"error_constant\":\"qvplomaerr_invalidParameter\",\"file\":\"a.cpp\",\"line\":12,\"component\":"
        "\"qvtavrelRemote\",\"translator\":\"yzlator_qvTavrel\",\"translator_info\":{\"is_debug\":\"0\",\"version\":1,"
        "\"ordered_data\":[{\"type\":\"usage\",\"usage\":\"kUsageTypeChannelName\",\"value\":\"7\",\"value_type\":"
        "\"string\"},{\"type\":\"elaboration\",\"usage\":\"kVeskSetupNotParsed\"}]}}";
    char* dyn = session->getDynamicDesc(elaboration, 0, status);
    ASSERT_NE(nullptr, dyn) << status.text();
    EXPECT_EQ("Channel name", jsonMember(dyn, "dynamic.0.key"));
    EXPECT_EQ("7", jsonMember(dyn, "dynamic.0.value"));
    EXPECT_EQ("elaboration", jsonMember(dyn, "dynamic.1.type"));
    EXPECT_EQ("kVeskSetupNotParsed", jsonMember(dyn, "dynamic.1.value"));
    EXPECT_EQ("12", jsonMember(dyn, "debug.2.value"));
    std::free(dyn);

    // A code the translator does not describe is its own failure.
    EXPECT_EQ(nullptr, session->getStaticDesc(-1, "yzlator_qvTavrel", 0, status));
    EXPECT_EQ(-52006, status.code());
}

TEST(TranslatorLibrary, UnknownNamesFailInTheLibraryAndTheLibraryStaysLoaded) {
    qvtest::installStandin("qvxlator");
    SessionPtr session = newSession();
    qverr::Status status;
    // An unknown name loads the library so the library can be asked, and it fails there with
    // -52006; unlike a failed load this is not remembered, so the library stays loaded and a known
    // name works afterwards.
    EXPECT_EQ(nullptr, session->getXlator("no_such_translator", status));
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("no translator named no_such_translator", jsonMember(status.text(), "qvxlator_debug.debug"));
    EXPECT_TRUE(session->libraryLoaded());
    qverr::Status next;
    EXPECT_NE(nullptr, session->getXlator("yzlator_qvTavrel", next)) << next.text();
}

TEST(TranslatorLibrary, TranslatorsAreCachedAndDestroyedBeforeTheLibrarySession) {
    qvtest::installStandin("qvxlator");
    Control<QvsimXlatorCountFn> control;
    ASSERT_NE(nullptr, control.module);
    auto liveSessions = control.fn("qvsim_xlatorLiveSessions");
    auto liveXlators = control.fn("qvsim_xlatorLiveXlators");
    auto violations = control.fn("qvsim_xlatorOrderViolations");
    // qvsim_xlatorCalls takes a name, so it needs a function type of its own.
    auto calls = reinterpret_cast<QvsimXlatorCallsFn>(GetProcAddress(control.module, "qvsim_xlatorCalls"));
    {
        SessionPtr a = newSession();
        SessionPtr b = newSession();
        qverr::Status status;
        qvxlator::XlatorOps* ops = a->getXlator("yzlator_qvTavrel", status);
        // Session a answers the repeat request from its cache, so createXlator runs once per
        // session, and each session opens a library session of its own.
        EXPECT_EQ(ops, a->getXlator("yzlator_qvTavrel", status));
        EXPECT_NE(nullptr, b->getXlator("yzlator_qvTavrel", status));
        EXPECT_EQ(0, status.code());
        EXPECT_EQ(2, liveSessions());
        EXPECT_EQ(2, liveXlators());
        EXPECT_EQ(2, calls("qvxlatormgr_createXlator")) << "one per session";
        EXPECT_EQ(2, calls("qvxlatormgr_createSession"));
    }
    EXPECT_EQ(0, liveSessions());
    EXPECT_EQ(0, liveXlators());
    EXPECT_EQ(0, violations());
    EXPECT_EQ(2, calls("qvxlatormgr_destroySession"));
}

TEST(TranslatorLibrary, ALibraryThatCannotMakeItsSessionIsUnloadedAndRemembered) {
    qvtest::installStandin("qvxlator");
    // The test's own reference keeps the stand-in (and its injected failure) loaded.
    Control<QvsimXlatorFailCreateSessionFn> control;
    control.fn("qvsim_xlatorFailCreateSession")(-52008);
    SessionPtr session = newSession();
    qverr::Status status;
    EXPECT_EQ(nullptr, session->getXlator("yzlator_qvTavrel", status));
    EXPECT_EQ(-52008, status.code());
    // The session does not hold the library after the failure, and the next request repeats the
    // remembered text without trying again.
    EXPECT_FALSE(session->libraryLoaded());
    qverr::Status again;
    EXPECT_EQ(nullptr, session->getXlator("yzlator_qvTavrel", again));
    EXPECT_STREQ(status.text(), again.text());
}

// A null pointer is allocated, a larger size keeps the contents, and the status pointer may be
// null; a status already in error makes the call return null and leaves the memory alone, and a
// size of 0 frees.
TEST(ReallocateText, AllocatesFreesAndRespectsAnErrorGivenIn) {
    qverr::Status status;
    char* text = static_cast<char*>(qvxlator::reallocateText(nullptr, 4, nullptr, &status));
    ASSERT_NE(nullptr, text);
    std::memcpy(text, "abc", 4);
    text = static_cast<char*>(qvxlator::reallocateText(text, 64, nullptr, nullptr));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("abc", text);
    qverr::Status failed;
    failed.setCode(-1);
    EXPECT_EQ(nullptr, qvxlator::reallocateText(text, 128, nullptr, &failed));
    EXPECT_STREQ("abc", text) << "memory left alone";
    EXPECT_EQ(nullptr, qvxlator::reallocateText(text, 0, nullptr, &failed));  // frees
    EXPECT_EQ(0, status.code());
}

}  // namespace
