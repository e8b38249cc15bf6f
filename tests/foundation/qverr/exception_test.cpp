// The exception that carries a status, the scope end of a throwing status, and the exception
// kinds of the core conversions.
#include "foundation/qverr/Exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/qv/cor/Exception.h"
#include "foundation/qverr/json/Reader.h"

using qverr::Status;

namespace {

// Raises -52000 at a fixed site with no component, so the elaboration holds only error_constant,
// file and line.
void raiseMemoryFull(Status& s) {
    qverr::raise(s, -52000, "qvplomaerr_memoryFull", qverr::SourceLocation{"f.cpp", 1, nullptr});
}

TEST(ThrowIfError, WarningsNeverThrowErrorsCarryTheWholeStatus) {
    Status warning;
    // A positive code is a warning: throwIfError leaves it in place and throws nothing.
    warning.setCode(3);
    EXPECT_NO_THROW(warning.throwIfError());
    EXPECT_EQ(3, warning.code());

    Status s;
    raiseMemoryFull(s);
    // The text is copied before throwing, because throwIfError hands the elaboration to the
    // exception and leaves the status reading {}.
    const std::string text = s.text();
    try {
        s.throwIfError();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(text, e.what());
        // The thrown object is also a qverr::ExceptionBase, which exposes the code and the same
        // text that what returns.
        const auto* base = dynamic_cast<const qverr::ExceptionBase*>(&e);
        ASSERT_NE(nullptr, base);
        EXPECT_EQ(-52000, base->code());
        EXPECT_EQ(text, base->text());
    }
    EXPECT_EQ(-52000, s.code());  // keeps its code ...
    EXPECT_STREQ("{}", s.text());  // ... but no longer its elaboration
    EXPECT_EQ(nullptr, s.buffer());
}

TEST(ExceptionCopy, TheCopyTakesTheElaborationFromItsSource) {
    Status s;
    raiseMemoryFull(s);
    const std::string text = s.text();
    qverr::Exception original(s);
    EXPECT_EQ(text, original.what());
    // The address is saved so that the copy below can be shown to hold this very buffer.
    const char* buffer = original.status().buffer();

    qverr::Exception copy(original);
    EXPECT_EQ(text, copy.what());
    EXPECT_EQ(buffer, copy.status().buffer());  // handed along, not copied
    // Copy construction acts like a move of the text: the source's what becomes empty, while the
    // code stays on both objects.
    EXPECT_STREQ("", original.what());
    EXPECT_EQ(-52000, original.code());
    EXPECT_EQ(-52000, copy.code());

    // Throwing copies too: the thrown object owns the text, and so does a copy made in the catch.
    try {
        // throw copy-constructs the exception object from copy, so the text passes to the thrown
        // object and copy is left empty.
        throw copy;
    } catch (const qverr::Exception& caught) {
        EXPECT_EQ(text, caught.what());
        // A copy made in the handler takes the text in turn, so the caught object reads empty
        // afterwards.
        const qverr::Exception kept(caught);
        EXPECT_EQ(text, kept.what());
        EXPECT_STREQ("", caught.what());
    }
    EXPECT_STREQ("", copy.what());

    // An exception with no elaboration still carries its code.
    Status bare;
    bare.setCode(-7);
    qverr::Exception noText(bare);
    EXPECT_EQ(-7, noText.code());
    EXPECT_STREQ("", noText.what());
    // A default-constructed exception also reads as an empty string.
    EXPECT_STREQ("", qverr::Exception().what());
}

TEST(ExceptionCopy, ThrownCopiesAreCaughtByEitherBase) {
    try {
        // Passing kComponent makes the site add the component, translator and translator_info
        // members, as the expected text shows.
        qverr::throwError(-52003, "condition", qverr::SourceLocation{"g.cpp", 9, qverr::kComponent});
    } catch (const qverr::ExceptionBase& e) {
        EXPECT_EQ(-52003, e.code());
        EXPECT_STREQ(
            R"({"error_constant":"condition","file":"g.cpp","line":9,"component":"qvtavrelRemote",)"
            R"("translator":"yzlator_qvTavrel","translator_info":{"is_debug":"0","version":1,)"
            R"("ordered_data":[]}})",
            e.text());
    }
    // Any negative code throws an object that can be caught as std::exception.
    EXPECT_THROW(qverr::throwError(-1, "x", QVERR_SOURCE_LOCATION()), std::exception);
    try {
        // A code that is not negative is not an error, so throwError throws kSoftwareFault in
        // place of the given code.
        qverr::throwError(5, "not an error", QVERR_SOURCE_LOCATION());
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(qverr::kSoftwareFault, e.code());
    }
}

// Runs finishAndThrowIfError on an error status when it goes out of scope.
struct FinishOnDestruction {
    // The status the destructor finishes. The constructor sets it to -1, so the destructor always
    // holds an error.
    Status status;
    // The outcome is reported here, because the scope object no longer exists when the test checks
    // it.
    Status* observed;
    explicit FinishOnDestruction(Status* watch) : observed(watch) { status.setCode(-1); }
    // noexcept(false) lets the destructor throw. Destructors are noexcept by default, and a throw
    // out of one would terminate the process.
    ~FinishOnDestruction() noexcept(false) {
        // With no exception in flight this throws; during unwinding it must not throw. The status
        // is released in both cases.
        status.finishAndThrowIfError();
        // Reached only when finishAndThrowIfError returned. It records the code, and whether the
        // buffer is gone, in the observed status.
        observed->replaceCode(status.code());
        observed->setElaborationText(status.buffer() == nullptr ? "{\"released\":1}" : "{}");
    }
};

TEST(FinishAndThrow, NeverThrowsWhileAnotherExceptionPropagates) {
    Status seen;
    try {
        FinishOnDestruction scope(&seen);
        // The throw starts unwinding, and the unwinding runs the destructor while this exception
        // is in flight.
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("first", e.what());  // the first exception arrives, the process lives on
    }
    EXPECT_EQ(0, seen.code());                      // the status was released ...
    EXPECT_STREQ("{\"released\":1}", seen.text());  // ... and has no buffer
}

TEST(FinishAndThrow, ThrowsAtTheNormalEndAndAlwaysReleases) {
    struct Case {
        std::int32_t code;
        bool throws;
    };
    // Both negative codes throw, while zero and the warning 4 do not. Every case still ends with
    // code 0 and no buffer.
    const Case cases[] = {{-1, true}, {-52000, true}, {0, false}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Status s;
        qverr::raise(s, c.code, "c", qverr::SourceLocation{"h.cpp", 2, nullptr});
        const std::string text = s.text();
        bool thrown = false;
        try {
            // The status is released even when this throws, which the checks after the catch rely
            // on.
            s.finishAndThrowIfError();
        } catch (const qverr::Exception& e) {
            thrown = true;
            EXPECT_EQ(c.code, e.code());
            EXPECT_EQ(text, e.what());
        }
        EXPECT_EQ(c.throws, thrown);
        EXPECT_EQ(0, s.code());
        EXPECT_EQ(nullptr, s.buffer());
    }
}

TEST(FinishAndThrow, ThrowingStatusScope) {
    auto failing = [] {
        // ThrowingStatus throws from its destructor when it holds an error at the end of its
        // scope.
        qverr::ThrowingStatus status;
        raiseMemoryFull(status);
    };
    EXPECT_THROW(failing(), qverr::Exception);

    auto warning = [] {
        qverr::ThrowingStatus status;
        // A positive code is only a warning, so the scope ends without throwing.
        status.setCode(9);
    };
    EXPECT_NO_THROW(warning());

    // Unwinding through a failing scope delivers the first exception, not the scope's.
    auto unwinding = [] {
        qverr::ThrowingStatus status;
        raiseMemoryFull(status);
        // This exception is in flight when the status destructor runs, so the status has to keep
        // its own error to itself.
        throw std::logic_error("original");
    };
    EXPECT_THROW(unwinding(), std::logic_error);
}

TEST(CoreExceptions, KindsCarryTheirCodeTextAndThrowSite) {
    struct Case {
        void (*raise)();
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {[] { throw qv::cor::exception::Exception("base.cpp", 1); }, 0xFFFFFFFFu,
         "unspecified exception"},
        {[] { QV_COR_THROW(InvalidArgument); }, 0x8ABC700Fu, "Invalid argument(s)"},
        {[] { QV_COR_THROW(OutOfRange); }, 0x8ABC7007u, "Out of range"},
        {[] { QV_COR_THROW(BufferOverflow); }, 0x8ABC7017u, "Buffer overflowed"},
        {[] { QV_COR_THROW(InvalidSequence); }, 0x8ABC7030u, "Invalid UTF8 encoding sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.raise();
            FAIL() << "no exception";
        } catch (const qv::cor::exception::Exception& e) {
            EXPECT_EQ(c.code, e.code());
            EXPECT_STREQ(c.text, e.what());
            EXPECT_GT(e.line(), 0);
            const std::string file = e.file();
            // QV_COR_THROW records this file's path relative to the tree; the direct construction
            // records the name it was given.
            EXPECT_TRUE(file == "base.cpp" || file == "tests/foundation/qverr/exception_test.cpp")
                << file;
            const qv::cor::exception::Exception copy(e);  // copying keeps the throw site
            EXPECT_EQ(e.line(), copy.line());
            EXPECT_EQ(e.file(), copy.file());
        }
    }
}

}  // namespace
