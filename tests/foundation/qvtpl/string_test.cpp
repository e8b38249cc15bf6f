// The status-aware string and its allocator.
#include "foundation/qvtpl/BasicString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/qverr/CodeAndText.h"
#include "foundation/qverr/internal/Allocation.h"
#include "foundation/qverr/json/Reader.h"
#include "foundation/qvtpl/err/Allocator.h"

using qverr::Status;
using qvtpl::BasicString;

namespace {

// Builds the copy from size() rather than scanning c_str() for a zero, so the exact length is
// compared.
std::string str(const BasicString& s) {
    return std::string(s.c_str(), s.size());
}

// A capacity of 0 skips the reserve. A nonzero value reserves before assigning, so a test can
// start from a known capacity such as 127.
BasicString make(const std::string& text, std::uint64_t capacity = 0) {
    Status st;
    BasicString s;
    if (capacity != 0) {
        s.reserve(capacity, st);
    }
    s.assign(text.data(), text.size(), st);
    EXPECT_EQ(0, st.code());
    return s;
}

TEST(BasicStringGrowth, ReserveFollowsTheGrowthRule) {
    struct Case {
        std::uint64_t initial;  // reserved first; 0: no buffer
        std::uint64_t request;
        std::uint64_t capacity;
    };
    // The cases give the rule. Without a buffer, reserve allocates at least 127. With a buffer, a
    // request at or below capacity changes nothing, a request up to 1.5 times capacity grows to
    // 1.5 times (127 to 190, 1000 to 1500), and a larger one takes the request exactly (127 to
    // 200).
    const Case cases[] = {
        {0, 1, 127},   {0, 0, 127},     // without a buffer reserve always allocates
        {127, 200, 200}, {127, 150, 190}, {127, 100, 127}, {127, 127, 127},
        {1000, 1001, 1500}, {0, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << " -> " << c.request);
        Status st;
        BasicString s;
        if (c.initial != 0) {
            s.reserve(c.initial, st);
        }
        s.assign("abc", st);
        const char* before = s.data();
        s.reserve(c.request, st);
        EXPECT_EQ(0, st.code());
        EXPECT_EQ(c.capacity, s.capacity());
        EXPECT_EQ("abc", str(s));  // the text moves along
        // A zero must follow the text after every reserve, moved or not.
        EXPECT_EQ('\0', s.data()[s.size()]);
        // The buffer must stay put only when no growth was needed. With initial 0 the first buffer
        // comes from assign and is not compared.
        if (c.initial >= c.request && c.initial != 0) {
            EXPECT_EQ(before, s.data());
        }
    }
}

TEST(BasicStringGrowth, AppendingOneByteAtATimeGrowsGeometrically) {
    Status st;
    BasicString s;
    std::vector<std::uint64_t> capacities;
    for (int i = 0; i < 1000; ++i) {
        s.pushBack(static_cast<char>('a' + i % 26), st);
        if (capacities.empty() || capacities.back() != s.capacity()) {
            capacities.push_back(s.capacity());
        }
    }
    // Each step is the previous capacity times 1.5, rounded down: 285 * 1.5 = 427.5 gives 427, and
    // 960 * 1.5 gives 1440, which holds all 1000 bytes.
    EXPECT_EQ((std::vector<std::uint64_t>{127, 190, 285, 427, 640, 960, 1440}), capacities);
    EXPECT_EQ(1000u, s.size());
    // 999 % 26 is 11, and 'a' + 11 is 'l'.
    EXPECT_EQ('l', s[999]);
}

TEST(BasicStringAssign, ReusesTheBufferOrBuildsANewOneAside) {
    Status st;
    BasicString s = make("initial", 127);
    const char* buffer = s.data();
    const std::string ten(10, 't');
    // Ten bytes fit the reserved 127, so the existing buffer is overwritten in place.
    s.assign(ten.data(), ten.size(), st);
    EXPECT_EQ(buffer, s.data());
    EXPECT_EQ(ten, str(s));

    const std::string big(300, 'b');
    s.assign(big.data(), big.size(), st);
    // Past the capacity, assign allocates a new buffer sized exactly to the 300-byte text.
    EXPECT_EQ(300u, s.capacity());  // 301 bytes with the terminator
    EXPECT_EQ(big, str(s));

    // The source lies inside the string's own buffer, which assign then overwrites; the result
    // must still be the ten source bytes.
    s.assign(s.data() + 290, 10, st);  // from its own text
    EXPECT_EQ(std::string(10, 'b'), str(s));

    const char* kept = s.data();
    s.assign("", st);  // empty: cleared, buffer kept
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(kept, s.data());
    EXPECT_STREQ("", s.c_str());

    // Takes a begin and end pointer instead of a length.
    s.assignRange(big.data(), big.data() + 3, st);
    EXPECT_EQ("bbb", str(s));
    EXPECT_EQ(0, st.code());

    // A default string owns no buffer, yet c_str still gives an empty text rather than null.
    BasicString none;
    EXPECT_EQ(nullptr, none.data());
    EXPECT_STREQ("", none.c_str());
}

TEST(BasicStringAppend, ARangeFromTheStringItselfSurvivesGrowth) {
    Status st;
    std::string expected;
    // 127 characters exactly fill the first allocation, so the append below has to grow.
    for (int i = 0; i < 127; ++i) {
        expected += static_cast<char>('!' + i % 90);
    }
    BasicString s = make(expected);
    ASSERT_EQ(127u, s.capacity());
    const char* old = s.data();
    // The source range points into the old buffer, so the append must read it before that buffer
    // is released.
    s.append(s.data() + 10, s.data() + 127, st);  // the buffer must move
    expected += expected.substr(10);
    EXPECT_NE(old, s.data());
    EXPECT_EQ(expected, str(s));

    // Empty ranges at the start and at end() append nothing and raise no error.
    s.append(s.data(), s.data(), st);  // empty range
    s.append(s.end(), s.end(), st);
    EXPECT_EQ(expected, str(s));
    s.append("xyz", st);
    EXPECT_EQ(expected + "xyz", str(s));
    EXPECT_EQ(0, st.code());
}

TEST(BasicStringErase, RemovesAtMostUpToTheEndOfTheText) {
    struct Case {
        std::uint64_t index;
        std::uint64_t count;
        const char* result;
    };
    // erase clamps the count at the end of the text. An index at the end (11) or past it (12)
    // removes nothing.
    const Case cases[] = {
        {5, 100, "hello"}, {0, 6, "world"},  {0, 0, "hello world"}, {11, 3, "hello world"},
        {12, 1, "hello world"}, {4, 3, "hellorld"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << "," << c.count);
        BasicString s = make("hello world");
        s.erase(c.index, c.count);
        EXPECT_EQ(c.result, str(s));
        EXPECT_EQ('\0', s.data()[s.size()]);
    }
    BasicString s = make("abcdef");
    // The pointer form also clamps its end at the text's end, and it returns a pointer to where
    // the removed part began.
    char* r = s.erase(s.data() + 2, s.data() + 50);
    EXPECT_EQ(s.data() + 2, r);
    EXPECT_EQ("ab", str(s));
    s.clear();
    EXPECT_EQ(0u, s.size());
    // clear keeps the buffer, so the capacity stays 127.
    EXPECT_EQ(127u, s.capacity());
}

TEST(BasicStringFailure, AnErrorGivenInChangesNothing) {
    // Each operation gets a status that already holds an error. Every one must return without
    // touching the text, buffer, capacity, code or elaboration text, whether it would shrink, fit
    // or grow.
    const std::vector<std::function<void(BasicString&, Status&)>> operations = {
        [](BasicString& s, Status& st) { s.reserve(1000, st); },
        [](BasicString& s, Status& st) { s.assign("replaced", st); },
        [](BasicString& s, Status& st) { s.assign(std::string(500, 'r').c_str(), st); },
        [](BasicString& s, Status& st) { s.append("more", st); },
        [](BasicString& s, Status& st) { s.pushBack('x', st); },
        [](BasicString& s, Status& st) { s.resize(2, ' ', st); },
        [](BasicString& s, Status& st) { s.resize(400, ' ', st); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        BasicString s = make("original");
        const char* buffer = s.data();
        Status st;
        // raise sets both the code and the elaboration text; the text is saved to prove the
        // operation does not rewrite it.
        qverr::raise(st, -52003, "earlier", QVERR_SOURCE_LOCATION());
        const std::string text = st.text();
        operations[i](s, st);
        EXPECT_EQ("original", str(s));
        EXPECT_EQ(buffer, s.data());
        EXPECT_EQ(127u, s.capacity());
        EXPECT_EQ(-52003, st.code());
        EXPECT_EQ(text, st.text());
    }
}

TEST(BasicStringFailure, ExhaustedMemoryIsReportedAndLeavesTheStringAsItWas) {
    // The last operation asks for a size whose byte count overflows. It is reported as the same
    // memory error as a failed allocation.
    const std::vector<std::function<void(BasicString&, Status&)>> growing = {
        [](BasicString& s, Status& st) { s.reserve(1000, st); },
        [](BasicString& s, Status& st) { s.assign(std::string(500, 'r').c_str(), st); },
        [](BasicString& s, Status& st) { s.append(std::string(200, 'm').c_str(), st); },
        [](BasicString& s, Status& st) { s.append(s.data(), s.data() + 127, st); },
        [](BasicString& s, Status& st) { s.resize(400, ' ', st); },
        [](BasicString& s, Status& st) { s.reserve(~std::uint64_t(0), st); },  // overflows
    };
    for (std::size_t i = 0; i < growing.size(); ++i) {
        SCOPED_TRACE(i);
        // 127 bytes fill the buffer, so every operation here needs a new allocation.
        BasicString s = make(std::string(127, 'o'));
        const char* buffer = s.data();
        Status st;
        st.resetText();  // the elaboration buffer exists before memory runs out
        st.setCode(3);   // a warning is replaced by the error
        {
            // Inside this block the needed allocation fails, so each operation must report the
            // error and roll back.
            qverr::internal::ScopedAllocationFailure noMemory(0);
            growing[i](s, st);
        }
        EXPECT_EQ(std::string(127, 'o'), str(s));
        EXPECT_EQ(buffer, s.data());
        EXPECT_EQ(127u, s.capacity());
        ASSERT_EQ(-52000, st.code());

        // The elaboration names the allocator and nothing else.
        const char* text = st.text();
        qverr::json::ValueInfo v;
        // findKey locates the member and readValue gives a pointer and length into the JSON text,
        // so the value is compared without copying.
        qverr::json::readValue(qverr::json::findKey(text, "error_constant"), &v);
        EXPECT_EQ("qvplomaerr_memoryFull", std::string(v.position, v.length));
        qverr::json::readValue(qverr::json::findKey(text, "file"), &v);
        EXPECT_EQ("foundation/qvtpl/err/Allocator.cpp", std::string(v.position, v.length));
        EXPECT_GT(qverr::json::readInt(qverr::json::findKey(text, "line")), 0);
        EXPECT_NE(nullptr, qverr::json::findKey(text, "component"));
        EXPECT_EQ(nullptr, qverr::json::findKey(text, "translator"));
    }
}

TEST(Allocator, SizeZeroGivesOneByteAndErrorsShortCircuit) {
    Status st;
    // A zero-byte request still returns a writable one-byte block.
    char* one = static_cast<char*>(qvtpl::err::Allocator::allocate(0, st));
    ASSERT_NE(nullptr, one);
    one[0] = 'x';  // the sanitizer checks that this byte exists
    qvtpl::err::Allocator::deallocate(one);

    Status failed;
    failed.setCode(-1);
    // With an error already in the status, allocate returns null and keeps the code.
    EXPECT_EQ(nullptr, qvtpl::err::Allocator::allocate(16, failed));
    EXPECT_EQ(-1, failed.code());

    // A negative count fails with the memory error, while 0 gives a writable block as allocate
    // does.
    EXPECT_EQ(nullptr, qvtpl::allocateWide(-1, st));
    EXPECT_EQ(-52000, st.code());
    Status ok;
    char16_t* wide = qvtpl::allocateWide(0, ok);
    ASSERT_NE(nullptr, wide);
    wide[0] = u'w';
    qvtpl::freeWide(wide);
}

TEST(WideString, SameLayoutAndGrowthWithSixteenBitUnits) {
    Status st;
    qvtpl::WideString w;
    // The e-acute is one UTF-16 unit and the emoji two, so the text is 7 units and fits the first
    // 127.
    const std::u16string text = u"caf\u00e9 \U0001F600";
    w.append(text.data(), text.data() + text.size(), st);
    EXPECT_EQ(127u, w.capacity());
    EXPECT_EQ(text, std::u16string(w.c_str()));
    EXPECT_EQ(u'\0', w.data()[w.size()]);
    // 128 is above 127 but within 1.5 times it, so the capacity becomes 190, the same rule as for
    // bytes.
    w.reserve(128, st);
    EXPECT_EQ(190u, w.capacity());
    EXPECT_EQ(text, std::u16string(w.view()));
}

TEST(CodeAndTextTest, SetCopiesAndAFailedCopyKeepsThePreviousText) {
    qverr::CodeAndText outcome;
    EXPECT_EQ(0, outcome.code);
    outcome.set(-1074003951, "Driver error");
    EXPECT_EQ(-1074003951, outcome.code);
    EXPECT_STREQ("Driver error", outcome.text.c_str());
    {
        qverr::internal::ScopedAllocationFailure noMemory(0);
        // The 400-character copy cannot be allocated. The code is still updated to 5, but the
        // previous text stays.
        outcome.set(5, std::string(400, 'w').c_str());
    }
    EXPECT_EQ(5, outcome.code);
    EXPECT_STREQ("Driver error", outcome.text.c_str());
    // A null text sets an empty string.
    outcome.set(0, nullptr);
    EXPECT_STREQ("", outcome.text.c_str());
}

}  // namespace
