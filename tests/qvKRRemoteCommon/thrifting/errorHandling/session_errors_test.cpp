// The error cache, the session lock and the conversions that read and write a session's error
// information, over the stand-in engine and the shipped error-explanation files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvxlator/qvxlator.h"
#include "foundation/qvyzl/yzlate.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/ErrorCacher.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/SessionLock.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/qvjson.h"
#include "tests/support/errorfiles.h"

namespace {

using nQVKRRemote100::ErrorCacher;
using nQVKRRemote100::HostErrorException;
using nQVKRRemote100::kFinishedTextCode;
using nQVKRRemote100::RemoteErrorConverter;

// Drives ErrorCacher, SessionLock and RemoteErrorConverter against one engine session opened in
// SetUp, and checks their effects by reading the session's error information straight from the
// engine. Tests plant error information with Ivi_SetErrorInfo. EngineControl::force makes a named
// engine call return a given code, and EngineControl::calls counts how often a call ran. Expected
// texts come from translation(), which asks the translators directly, so they match whatever the
// installed explanation files say. ErrorCacher saves a pending error before a request and writes
// it back afterwards, while RemoteErrorConverter turns statuses into codes and texts and stores
// them in the session.
constexpr ViStatus kDriverError = static_cast<ViStatus>(0xBFFA4003u);
constexpr ViStatus kSecondary = static_cast<ViStatus>(0xBFFA1190u);
constexpr ViStatus kWarning = static_cast<ViStatus>(0x3FFA0042u);

// A session's error information as Ivi_GetErrorInfo reports it. When the session holds nothing,
// getError reports code 0 and empty text.
struct ErrorInfo {
    ViStatus primary = 0;
    ViStatus secondary = 0;
    std::string elaboration;
};

class SessionErrors : public ::testing::Test {
protected:
    // The steps run in order: the engine library and the explanation files are installed before
    // the session opens, and the wrapper is built on that session. A failed ASSERT_NE in SetUp
    // skips the test body, so no test runs on handle 0.
    void SetUp() override {
        qvtest::installStandin("qvivi");
        qvtest::installErrorFiles();
        vi = qvtest::openEngineSession();
        ASSERT_NE(0u, vi);
        engine = std::make_unique<qvtest::EngineControl>();
        wrapper = std::make_unique<krivi::IviWrapper>(vi);
    }

    // Reads through the engine itself rather than the wrapper, so the converter's own reads are
    // not involved. The zeroed 256-byte buffer keeps the elaboration terminated.
    ErrorInfo errorInfo(ViSession session) const {
        ErrorInfo e;
        char text[256] = {};
        EXPECT_EQ(0, Ivi_GetErrorInfo(session, &e.primary, &e.secondary, text));
        e.elaboration = text;
        return e;
    }
    // VI_TRUE replaces any error the session already holds. A failed ASSERT here returns only from
    // this helper, and the calling test carries on.
    void setErrorInfo(ViStatus primary, ViStatus secondary, const char* elaboration) const {
        ASSERT_EQ(0, Ivi_SetErrorInfo(vi, VI_TRUE, primary, secondary, elaboration));
    }

    // The translation the converter asks the translators for, of a status holding `code`.
    static std::string translation(ViStatus code, std::int32_t language = 0) {
        // A fresh translator session is created for each call and destroyed before returning, so
        // the expected text does not share state with the converter's sessions. If translation
        // fails, the test fails and shows the status text.
        qverr::Status in;
        in.setCode(code);
        qverr::Status status;
        qvxlator::Session* session = qvxlator::createSession(status);
        qvtpl::BasicString out;
        qvyzl::translateStatus(session, in, static_cast<std::uint32_t>(language), qvyzl::kConverterFlags, out, status);
        qvxlator::Session::destroy(session);
        EXPECT_EQ(0, status.code()) << status.text();
        return out.c_str();
    }

    // getError's whole text and code.
    std::string describe(ViStatus* code, std::int32_t language = 0) {
        // Makes two calls, as a client would. The first passes size 0 and no buffer and returns
        // the size needed, terminator included; GetErrorBufferRules shows ten characters giving
        // 11. The second call fetches the text and the code into a buffer of exactly that size.
        // The vector always has at least one byte, so data() is usable even when the first call
        // fails.
        RemoteErrorConverter& converter = RemoteErrorConverter::instance();
        const ViStatus n = converter.getError(*wrapper, nullptr, 0, nullptr, language, kFinishedTextCode);
        EXPECT_GT(n, 0);
        std::vector<char> text(static_cast<std::size_t>(n > 0 ? n : 1));
        EXPECT_EQ(0, converter.getError(*wrapper, code, n, text.data(), language, kFinishedTextCode));
        return text.data();
    }

    ViSession vi = 0;
    // Controls the engine behind vi: forced results, call counts and the lock state that
    // lockState() reports.
    std::unique_ptr<qvtest::EngineControl> engine;
    // Every component under test gets this wrapper, never the raw handle.
    std::unique_ptr<krivi::IviWrapper> wrapper;
};

// cacheAndClearError copies the primary code, the secondary code and the elaboration, then clears
// the session. restoreError later writes them back over whatever the request left behind.
TEST_F(SessionErrors, APendingErrorIsSavedClearedAndRestored) {
    setErrorInfo(kDriverError, kSecondary, "owner's pending error");
    ErrorCacher cacher;
    qverr::Status status;
    cacher.cacheAndClearError(*wrapper, status);
    EXPECT_EQ(0, status.code());
    EXPECT_TRUE(cacher.hasError());
    EXPECT_EQ(kSecondary, cacher.secondaryError());
    // The expected length is 22: the 21 visible characters plus the terminating zero, which the
    // cacher keeps inside its string.
    EXPECT_EQ(std::string("owner's pending error", 22), cacher.errorElaboration()) << "with its terminating zero";
    // The session reads back primary 0, so it was cleared once the error had been saved.
    EXPECT_EQ(0, errorInfo(vi).primary);

    // The request leaves an error of its own; the saved one overwrites it.
    setErrorInfo(-5, 0, "request");
    cacher.restoreError(*wrapper);
    const ErrorInfo e = errorInfo(vi);
    EXPECT_EQ(kDriverError, e.primary);
    EXPECT_EQ(kSecondary, e.secondary);
    EXPECT_EQ("owner's pending error", e.elaboration);
}

// With nothing pending, cacheAndClearError leaves the cacher empty and never calls
// Ivi_ClearErrorInfo, as the unchanged call count shows. restoreError then has nothing to write,
// so the request's own -5 survives.
TEST_F(SessionErrors, WithoutAPendingErrorNothingIsSavedOrRestored) {
    ErrorCacher cacher;
    qverr::Status status;
    const int64_t clears = engine->calls("Ivi_ClearErrorInfo");
    cacher.cacheAndClearError(*wrapper, status);
    EXPECT_TRUE(cacher.isEmpty());
    EXPECT_EQ(clears, engine->calls("Ivi_ClearErrorInfo"));
    setErrorInfo(-5, 0, "left by the request");
    cacher.restoreError(*wrapper);
    EXPECT_EQ(-5, errorInfo(vi).primary);
}

TEST_F(SessionErrors, CacheErrorKeepsTheSessionsError) {
    setErrorInfo(kWarning, 0, "a warning");
    ErrorCacher cacher;
    qverr::Status status;
    // cacheError records the error like cacheAndClearError but does not clear it. kWarning is a
    // positive code, and the cacher records it as a warning, not an error.
    cacher.cacheError(*wrapper, status);
    EXPECT_TRUE(cacher.hasWarning());
    EXPECT_EQ(kWarning, errorInfo(vi).primary);
}

TEST_F(SessionErrors, CacherFailures) {
    setErrorInfo(kDriverError, 0, "pending");
    {
        // An error already in the status: a host error, nothing read.
        ErrorCacher cacher;
        qverr::Status status;
        // A non-zero code already in the status makes cacheAndClearError throw HostErrorException.
        // The exception carries that code and empty text, and nothing is saved.
        status.setCode(-77);
        try {
            cacher.cacheAndClearError(*wrapper, status);
            ADD_FAILURE() << "no exception";
        } catch (const HostErrorException& e) {
            EXPECT_EQ(-77, e.code());
            EXPECT_STREQ("", e.text().c_str());
        }
        EXPECT_TRUE(cacher.isEmpty());
    }
    {
        // An engine error passes as the wrapper's exception; nothing is saved or cleared.
        ErrorCacher cacher;
        qverr::Status status;
        // When the engine's string-attribute read fails, the wrapper throws qverr::Exception
        // before anything is stored or cleared, so the session still holds kDriverError.
        engine->force("Ivi_GetAttributeViString", ivierrors::ERR_OUT_OF_MEMORY);
        EXPECT_THROW(cacher.cacheAndClearError(*wrapper, status), qverr::Exception);
        EXPECT_TRUE(cacher.isEmpty());
        EXPECT_EQ(kDriverError, errorInfo(vi).primary);
    }
    {
        // An engine warning is merged with the elaboration of its read.
        ErrorCacher cacher;
        qverr::Status status;
        // Ivi_ClearErrorInfo returns a warning. The error is still saved, and the warning ends up
        // in status with a JSON elaboration that names the wrapper call and its source line.
        engine->force("Ivi_ClearErrorInfo", kWarning);
        cacher.cacheAndClearError(*wrapper, status);
        EXPECT_EQ(kWarning, status.code());
        EXPECT_EQ("(iviWrapper.clearErrorInfo())", qvtest::jsonMember(status.text(), "error_constant"));
        EXPECT_EQ("71", qvtest::jsonMember(status.text(), "line"));
        EXPECT_TRUE(cacher.hasError());
    }
}

// lock() takes the engine's lock, and the lock's destructor releases it when the scope ends. A
// null wrapper returns 0 and locks nothing. When the engine refuses the lock, lock() throws, and
// because nothing was taken, no Ivi_UnlockSession follows.
TEST_F(SessionErrors, SessionLockHoldsTheEnginesLockForItsScope) {
    {
        nQVKRRemote100::SessionLock lock;
        EXPECT_EQ(0, lock.lock(wrapper.get()));
        EXPECT_EQ(1, engine->lockState(vi).first);
    }
    // After the scope ends the engine's lock count is back to 0.
    EXPECT_EQ(0, engine->lockState(vi).first);
    {
        nQVKRRemote100::SessionLock lock;
        EXPECT_EQ(0, lock.lock(nullptr));
    }
    {
        const int64_t unlocks = engine->calls("Ivi_UnlockSession");
        nQVKRRemote100::SessionLock lock;
        engine->force("Ivi_LockSession", ivierrors::ERR_CANNOT_RECOVER);
        EXPECT_THROW(lock.lock(wrapper.get()), qverr::Exception);
        EXPECT_EQ(unlocks, engine->calls("Ivi_UnlockSession"));
    }
}

// As a host error whose code matches the session's recorded primary, the text is built in this
// order: primary translation, blank line, secondary translation, blank line, elaboration, then one
// zero byte. Once the text is read, the session's error information is cleared.
TEST_F(SessionErrors, ADriverRecordedErrorTravelsWithTheSessionsTextWhichIsThenConsumed) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    setErrorInfo(kDriverError, kSecondary, "driver elaboration");
    qverr::Status status;
    status.setCode(kDriverError);
    std::int32_t code = 0;
    std::string text;
    // true marks the status as a host error, and 0 is the language.
    converter.toRetStatus(*wrapper, status, code, text, true, 0, kFinishedTextCode);
    EXPECT_EQ(kDriverError, code);
    const std::string expected =
        translation(kDriverError) + "\n\n" + translation(kSecondary) + "\n\ndriver elaboration" + std::string(1, '\0');
    EXPECT_EQ(expected, text);
    EXPECT_NE(std::string::npos, text.find("privilege is too low")) << text;
    EXPECT_EQ(0, errorInfo(vi).primary);

    // A secondary error that is a parameter-position code is not translated.
    for (ViInt32 position : {1, 8, 9}) {
        // A parameter-position secondary for positions 1, 8 and 9 is dropped along with its
        // blank-line separator. Each round sets the error again because the previous conversion
        // cleared it.
        setErrorInfo(kDriverError, Ivi_ParamPositionError(position), "bad parameter");
        converter.toRetStatus(*wrapper, status, code, text, true, 0, kFinishedTextCode);
        EXPECT_EQ(translation(kDriverError) + "\n\nbad parameter" + std::string(1, '\0'), text) << position;
    }
}

// When the session's recorded primary is 0 or differs from the status code, the text is only the
// status code's translation. It has no trailing zero, and the session keeps what it held.
TEST_F(SessionErrors, AnErrorTheDriverDidNotRecordIsTranslatedAlone) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    qverr::Status status;
    status.setCode(kDriverError);
    for (ViStatus recorded : {0, -5}) {
        setErrorInfo(recorded, 0, "other");
        std::int32_t code = 0;
        std::string text;
        converter.toRetStatus(*wrapper, status, code, text, true, 0, kFinishedTextCode);
        EXPECT_EQ(kDriverError, code);
        EXPECT_EQ(translation(kDriverError), text);
        EXPECT_EQ(recorded, errorInfo(vi).primary) << "the session is left alone";
    }
    // Not a host error: the status is translated with its own elaboration; codes are not mapped.
    qverr::Status library;
    library.setCode(-52000);
    std::int32_t code = 0;
    std::string text = "old";
    // With hostError false, -52000 passes through unmapped, and the old text is replaced by the
    // translation.
    converter.toRetStatus(*wrapper, library, code, text, false, 0, kFinishedTextCode);
    EXPECT_EQ(-52000, code);
    EXPECT_EQ(translation(-52000), text);

    qverr::Status success;
    // A success status gives code 0 and clears whatever text was there before.
    converter.toRetStatus(*wrapper, success, code, text, true, 0, kFinishedTextCode);
    EXPECT_EQ(0, code);
    EXPECT_EQ("", text);
}

TEST_F(SessionErrors, ACodeNoTranslatorDescribesKeepsItsCode) {
    // A driver's size answer (a positive byte count) and a warning without an entry in the
    // explanation files travel as themselves; their text is the translators' account of the search.
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    for (ViStatus undescribed : {static_cast<ViStatus>(12), static_cast<ViStatus>(0x3FFA4FFEu)}) {
        // The code must survive on both the host-error path and the non-host path.
        for (bool hostError : {true, false}) {
            qverr::Status status;
            status.setCode(undescribed);
            std::int32_t code = 0;
            std::string text;
            converter.toRetStatus(*wrapper, status, code, text, hostError, 0, kFinishedTextCode);
            EXPECT_EQ(undescribed, code) << hostError;
            EXPECT_NE(std::string::npos, text.find("couldn't find description for code")) << text;
        }
    }
}

TEST_F(SessionErrors, AFailedTranslationAnswersWithASoftwareFault) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    qverr::Status status;
    status.setCode(kDriverError);
    std::int32_t code = 0;
    std::string text = "old";
    // When translation fails because the language is unknown, the returned code is -52003 instead
    // of the status code.
    converter.toRetStatus(*wrapper, status, code, text, false, 99, kFinishedTextCode);  // no such language
    EXPECT_EQ(-52003, code);

    std::string kept = "kept";
    qverr::Status result;
    // statusToText reports the same failure through result, with a JSON elaboration, and leaves
    // the output text exactly as it was.
    converter.statusToText(status, 99, kept, result);
    EXPECT_EQ(-52003, result.code());
    EXPECT_EQ("355", qvtest::jsonMember(result.text(), "line"));
    EXPECT_EQ("kept", kept);

    qverr::Status success;
    qverr::Status untouched;
    // A success status has nothing to translate, so both the text and result stay untouched.
    converter.statusToText(success, 0, kept, untouched);
    EXPECT_EQ("kept", kept);
    EXPECT_EQ(0, untouched.code());
}

TEST_F(SessionErrors, ToViStatusStoresWhatGetErrorHandsBack) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    // No code came from the server, so only the local status counts.
    qverr::CodeAndText none;

    // A local failure: translated, mapped, stored.
    qverr::Status local;
    local.setCode(-52000);
    // mapStatusCode gives the code a client sees for a library code. The ASSERT makes sure mapping
    // really changes -52000; otherwise the check below could not tell a mapped code from an
    // unmapped one.
    const ViStatus mapped = qvyzl::mapStatusCode(-52000);
    ASSERT_NE(-52000, mapped);
    EXPECT_EQ(mapped, converter.toViStatus(*wrapper, local, none, 0, kFinishedTextCode));
    ErrorInfo e = errorInfo(vi);
    EXPECT_EQ(mapped, e.primary);
    // With kFinishedTextCode as the secondary, getError hands the elaboration back unchanged
    // rather than translating it.
    EXPECT_EQ(kFinishedTextCode, e.secondary);
    EXPECT_EQ(translation(-52000), e.elaboration);

    // A code from the server is returned and stored unchanged, -52000 too.
    for (ViStatus serverCode : {kDriverError, ViStatus{-52000}, kWarning}) {
        qverr::Status status;
        qverr::CodeAndText host;
        host.set(serverCode, "the server's text");
        EXPECT_EQ(serverCode, converter.toViStatus(*wrapper, status, host, 0, kFinishedTextCode));
        for (std::int32_t language = 0; language <= 5; ++language) {
            ViStatus c = 0;
            EXPECT_EQ("the server's text", describe(&c, language)) << language;
            EXPECT_EQ(serverCode, c);
        }
    }

    // Nothing to report: 0, the session keeps what it held.
    qverr::Status status;
    // With no local error and no server code, nothing is written. The session still holds the
    // warning stored by the loop's last round.
    EXPECT_EQ(0, converter.toViStatus(*wrapper, status, none, 0, kFinishedTextCode));
    EXPECT_EQ(kWarning, errorInfo(vi).primary);

    // The store fails: -52003, mapped as every library code that leaves a client export, is
    // stored without secondary error or elaboration and returned.
    qverr::CodeAndText host;
    host.set(kDriverError, "x");
    engine->force("Ivi_SetErrorInfo", ivierrors::ERR_CANNOT_RECOVER);
    // The stored and returned code is the client-facing mapping of -52003, and the readback shows
    // that this fallback store reached the session.
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), converter.toViStatus(*wrapper, status, host, 0, kFinishedTextCode));
    e = errorInfo(vi);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), e.primary);
    EXPECT_EQ(0, e.secondary);
    EXPECT_EQ("", e.elaboration);
}

// getError keeps these size rules. Size 0 returns the needed size and still writes the code. A
// small positive size writes a terminated prefix and returns the needed size. Size -1 copies
// without a bound and returns 0. A positive size with a null buffer is rejected.
TEST_F(SessionErrors, GetErrorBufferRules) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    setErrorInfo(kDriverError, kFinishedTextCode, "0123456789");
    char buffer[32];
    std::strcpy(buffer, "untouched");
    ViStatus code = 1;
    EXPECT_EQ(11, converter.getError(*wrapper, &code, 0, nullptr, 0, kFinishedTextCode));
    EXPECT_EQ(kDriverError, code);
    // Size 4 with no buffer gets an error code back instead of a size.
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA0058u), converter.getError(*wrapper, nullptr, 4, nullptr, 0, kFinishedTextCode));
    // Size 5 holds four characters plus the zero, and the result is still the full 11.
    EXPECT_EQ(11, converter.getError(*wrapper, nullptr, 5, buffer, 0, kFinishedTextCode));
    EXPECT_STREQ("0123", buffer);
    EXPECT_EQ(0, converter.getError(*wrapper, nullptr, -1, buffer, 0, kFinishedTextCode));
    EXPECT_STREQ("0123456789", buffer);

    // A size is never mapped, even one that looks like a library code.
    const std::string longText(52000, 'x');
    setErrorInfo(kDriverError, kFinishedTextCode, longText.c_str());
    // 52000 characters plus the terminator gives 52001, which is returned as it is.
    EXPECT_EQ(52001, converter.getError(*wrapper, nullptr, 0, nullptr, 0, kFinishedTextCode));

    // No error information: the empty text and code 0.
    ASSERT_EQ(0, Ivi_ClearErrorInfo(vi));
    code = 1;
    // After clearing, the text is empty, so the needed size is 1 for the terminator alone, and the
    // code written is 0.
    EXPECT_EQ(1, converter.getError(*wrapper, &code, 0, nullptr, 0, kFinishedTextCode));
    EXPECT_EQ(0, code);

    // A refused lock ends the operation with the engine's code; the code is not written.
    engine->force("Ivi_LockSession", ivierrors::ERR_CANNOT_RECOVER);
    code = 1;
    // The forced lock failure becomes getError's result, the code keeps its sentinel value 1, and
    // the lock count shows nothing left held.
    EXPECT_EQ(ivierrors::ERR_CANNOT_RECOVER, converter.getError(*wrapper, &code, 0, nullptr, 0, kFinishedTextCode));
    EXPECT_EQ(1, code);
    EXPECT_EQ(0, engine->lockState(vi).first);
}

TEST_F(SessionErrors, GetErrorTranslatesUnfinishedErrorInformation) {
    setErrorInfo(kDriverError, kSecondary, "elaboration");
    ViStatus code = 0;
    // The secondary is not kFinishedTextCode, so getError translates both codes and joins them
    // with the elaboration. Reading does not clear the session.
    EXPECT_EQ(translation(kDriverError) + "\n\n" + translation(kSecondary) + "\n\nelaboration", describe(&code));
    EXPECT_EQ(kDriverError, code);
    EXPECT_EQ(kDriverError, errorInfo(vi).primary) << "the error information stays";

    // Handle 0 reads the calling thread's error information, without a lock.
    krivi::IviWrapper noSession(0);
    ASSERT_EQ(0, Ivi_SetErrorInfo(0, VI_TRUE, kDriverError, 0, ""));
    const ViStatus n =
        RemoteErrorConverter::instance().getError(noSession, &code, 0, nullptr, 0, kFinishedTextCode);
    // The expected size is the translation plus 3: the two-newline separator before the empty
    // elaboration, plus the terminator. The zero secondary adds nothing.
    EXPECT_EQ(static_cast<ViStatus>(translation(kDriverError).size() + 3), n);
}

}  // namespace
