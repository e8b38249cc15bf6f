// The status record, its merge rule and the in-place writer of its JSON elaboration.
#include "foundation/qverr/Status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/qverr/internal/Allocation.h"
#include "foundation/qverr/json/Reader.h"
#include "foundation/qvyzl/TranslatorInfo.h"

namespace json = qverr::json;
using qverr::JsonWriter;
using qverr::Status;

namespace {

// A status holding `code` with the elaboration {"mark":<code>}.
void fill(Status& s, std::int32_t code) {
    // An ASSERT in a void helper returns only from the helper. Every call here passes a fresh
    // status, so setCode always accepts the code.
    ASSERT_TRUE(s.setCode(code));
    // rootWriter appends at the end of the top-level object, so the mark follows anything already
    // written.
    s.rootWriter().writeInt("mark", code);
}

// The bytes of the whole buffer, for checks that nothing changed.
std::vector<char> bufferBytes(const Status& s) {
    // capacity counts the whole buffer, including the zero bytes after the terminator and the
    // final sentinel.
    return std::vector<char>(s.buffer(), s.buffer() + s.capacity());
}

// Reads back the string member `key` of the top-level object, unescaped.
std::string readString(const char* text, const char* key) {
    // findKey reads only top-level members, so key must be a member of the outer object.
    const char* v = json::findKey(text, key);
    json::ValueInfo info;
    if (v == nullptr || json::readValue(v, &info) == nullptr || info.type != json::kTypeString) {
        return "<missing>";
    }
    // info.length is the escaped length between the quotes, and decoding never lengthens text, so
    // length + 1 bytes hold the result and its terminator.
    std::vector<char> out(info.length + 1);
    if (json::unescapeString(info.position, info.length, out.data()) == nullptr) {
        return "<bad>";
    }
    return out.data();
}

// A reallocate callback over one fixed 64-byte buffer that never grows.
char gFixed[64];
// Follows the contract that defaultReallocate shows. Zero releases the buffer, and a size within
// the capacity succeeds untouched. A first request of up to 64 bytes installs gFixed holding the
// empty object.
bool fixedReallocate(Status& s, std::uint32_t n) {
    if (n == 0) {
        s.setBuffer(nullptr, 0);
        return true;
    }
    if (n <= s.capacity()) {
        return true;
    }
    // Once gFixed is installed every larger request fails, which lets a writer fill the buffer
    // right to its end.
    if (s.buffer() != nullptr || n > sizeof gFixed) {
        return false;
    }
    // resetBuffer lays out {} in gFixed the way fresh buffers are laid out, with the sentinel in
    // the last byte.
    json::resetBuffer(gFixed, sizeof gFixed, "{}");
    s.setBuffer(gFixed, sizeof gFixed);
    return true;
}

TEST(StatusMerge, KeepsTheFirstErrorAndTheFirstWarning) {
    struct Case {
        std::int32_t held;
        std::int32_t offered;
        bool taken;
    };
    // Zero never replaces anything. A warning replaces only zero. An error replaces zero or a
    // warning. Once an error is held, nothing replaces it.
    const Case cases[] = {
        {0, 0, false},      {0, 5, true},       {0, -1, true},     {5, 7, false},
        {5, -1, true},      {5, 0, false},      {-52000, -52003, false},
        {-52000, 3, false}, {-52000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " offered " << c.offered);
        // setCode
        Status s;
        if (c.held != 0) {
            fill(s, c.held);
        }
        const std::string before = s.text();
        EXPECT_EQ(c.taken, s.setCode(c.offered));
        EXPECT_EQ(c.taken ? c.offered : c.held, s.code());
        // A taken code drops the held elaboration, so the text resets to {}; a refused code leaves
        // the text untouched.
        EXPECT_EQ(c.taken ? std::string("{}") : before, s.text());

        // mergeFrom and moveFrom take the other's text with the code.
        Status other;
        if (c.offered != 0) {
            fill(other, c.offered);
        }
        const std::string otherText = other.text();
        Status merged;
        Status moved;
        if (c.held != 0) {
            fill(merged, c.held);
            fill(moved, c.held);
        }
        EXPECT_EQ(c.taken, merged.mergeFrom(other));
        // moveFrom runs after mergeFrom on the same source, so its result also shows that
        // mergeFrom left the source's text in place.
        EXPECT_EQ(c.taken, moved.moveFrom(other));
        EXPECT_EQ(c.taken ? otherText : before, merged.text());
        EXPECT_EQ(c.taken ? otherText : before, moved.text());
        EXPECT_EQ(c.offered, other.code());  // the source keeps its code
    }
}

TEST(StatusRecord, FreshAndResetBuffersFollowTheBufferFormat) {
    Status s;
    EXPECT_EQ(0, s.code());
    EXPECT_STREQ("{}", s.text());
    EXPECT_EQ(nullptr, s.buffer());
    EXPECT_EQ(0u, s.capacity());

    fill(s, -7);
    // resetText also clears the code, and it leaves the 512-byte buffer that fill obtained laid
    // out from scratch.
    s.resetText();
    EXPECT_EQ(0, s.code());
    ASSERT_EQ(512u, s.capacity());
    const char* b = s.buffer();
    // The buffer format is the text and its terminator, then zero bytes up to a 'J' sentinel in
    // the last byte.
    EXPECT_EQ(0, std::memcmp(b, "{}\0", 3));
    for (std::uint32_t i = 3; i < 511; ++i) {
        ASSERT_EQ('\0', b[i]) << i;
    }
    EXPECT_EQ('J', b[511]);
}

TEST(StatusRecord, DefaultReallocateSizes) {
    Status s;
    // A first buffer takes 512 bytes, even for a 4-byte request.
    EXPECT_TRUE(qverr::defaultReallocate(s, 4));
    EXPECT_EQ(512u, s.capacity());
    EXPECT_STREQ("{}", s.buffer());
    s.rootWriter().writeString("k", "v");
    const char* before = s.buffer();
    // A request up to the current capacity keeps the buffer at the same address.
    EXPECT_TRUE(qverr::defaultReallocate(s, 300));  // not above: nothing changes
    EXPECT_EQ(before, s.buffer());
    // Growth takes the next power of two at or above the request: 513 gives 1024 and 5000 gives
    // 8192.
    EXPECT_TRUE(qverr::defaultReallocate(s, 513));
    EXPECT_EQ(1024u, s.capacity());
    EXPECT_STREQ(R"({"k":"v"})", s.text());  // the text moves along
    EXPECT_EQ('J', s.buffer()[1023]);
    EXPECT_TRUE(qverr::defaultReallocate(s, 5000));
    EXPECT_EQ(8192u, s.capacity());
    // A request of 2^31 bytes fails and leaves the buffer as it was.
    EXPECT_FALSE(qverr::defaultReallocate(s, 0x80000000u));
    EXPECT_EQ(8192u, s.capacity());
    // A request of zero releases the buffer entirely.
    EXPECT_TRUE(qverr::defaultReallocate(s, 0));
    EXPECT_EQ(nullptr, s.buffer());
    EXPECT_EQ(0u, s.capacity());
}

TEST(JsonWriterTest, AppendsAtTheEndAndInsertsAtTheFrontInOrder) {
    Status s;
    // The root writer sits just before the closing brace of the top-level object, so each write
    // appends in call order.
    JsonWriter w = s.rootWriter();
    ASSERT_FALSE(w.isNull());
    w.writeString("a", "x");
    EXPECT_STREQ(R"({"a":"x"})", s.text());
    w.writeInt("b", 2);
    EXPECT_STREQ(R"({"a":"x","b":2})", s.text());

    // A writer built on the buffer start inserts right after the opening brace. Each insert moves
    // the cursor past itself, so the second front insert lands after the first.
    JsonWriter front{s.mutableBuffer(), &Status::growForWriter, &s};  // on the opening brace
    front.writeString("c", "y");
    EXPECT_STREQ(R"({"c":"y","a":"x","b":2})", s.text());
    front.writeUnsigned("d", 4000000000u);
    EXPECT_STREQ(R"({"c":"y","d":4000000000,"a":"x","b":2})", s.text());

    // Front insertion into an empty container needs no comma; nor does white space confuse it.
    ASSERT_TRUE(s.setElaborationText("{ }"));
    JsonWriter intoEmpty{s.mutableBuffer(), &Status::growForWriter, &s};
    // A comma goes in only when another member follows, and the space before } is kept after the
    // new member.
    intoEmpty.writeInt("n", -1);
    EXPECT_STREQ(R"({"n":-1 })", s.text());
}

TEST(JsonWriterTest, NestedContainersAndItems) {
    Status s;
    JsonWriter w = s.rootWriter();
    // enterObject and enterArray move this writer into the new container, and leave moves it just
    // past the closing bracket. The methods return the writer, so calls chain.
    w.enterObject("o").writeInt("i", 0).leave();
    // appendObject enters the new empty object, so the chained leave closes that object, and the
    // separate leave on the next line closes the array.
    w.enterArray("a").writeInt(nullptr, 1).writeString(nullptr, "two").appendObject().leave();
    w.leave();
    w.writeString("z", "end");
    EXPECT_STREQ(R"({"o":{"i":0},"a":[1,"two",{}],"z":"end"})", s.text());
    JsonWriter outside = s.rootWriter();
    outside.leave();  // past the top-level brace: not inside a container any more
    EXPECT_FALSE(outside.isNull());
    // Leaving when not inside any container turns the writer null.
    outside.leave();
    EXPECT_TRUE(outside.isNull());
}

TEST(JsonWriterTest, EscapesAndReadsBackTheSameText) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"\x1F", R"(\u001f)"},
        {"\x7F", R"(\u007f)"},
        {"\x01", R"(\u0001)"},
        {"\t", R"(\t)"},
        {"\b\f\n\r", R"(\b\f\n\r)"},
        {"\"q\"", R"(\"q\")"},
        {"back\\slash", R"(back\\slash)"},
        {"a/b", "a/b"},                          // the solidus is not escaped
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // UTF-8 unchanged
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // escapedLength matches exactly the number of bytes writeString emits for the value.
        EXPECT_EQ(std::strlen(c.written), json::escapedLength(c.value));
        Status s;
        // The key goes through the same escaping, so its newline appears as \n in the expected
        // text.
        s.rootWriter().writeString("k\n", c.value);
        EXPECT_EQ(std::string(R"({"k\n":")") + c.written + "\"}", s.text());
        EXPECT_EQ(c.value, readString(s.text(), "k\n"));
        // findContainerEnd walks the whole buffer, so it succeeds only if the written text is
        // well-formed JSON.
        EXPECT_NE(nullptr, json::findContainerEnd(s.buffer()));
    }
}

TEST(JsonWriterTest, AnInsertThatDoesNotFitChangesNothingUntilTheBufferGrows) {
    Status s;
    // 512 bytes less the two braces, the terminator and the sentinel leave 508.
    s.resetText();  // 512 bytes: "{}" leaves 508 free bytes before the sentinel
    JsonWriter w = s.rootWriter();
    // 502 x's plus those 6 bytes fill all 508, which leaves the terminator in the byte just before
    // the sentinel.
    const std::string exact(508 - 6, 'x');  // "k":"...": 6 bytes and the value, no comma
    // tryWriteString makes one attempt in the current buffer without growing it, and returns null
    // when the text does not fit.
    ASSERT_NE(nullptr, json::tryWriteString(w.cursor, "k", exact.c_str()));
    EXPECT_EQ(511u, std::strlen(s.buffer()) + 1);  // the terminator next to the sentinel
    EXPECT_EQ('J', s.buffer()[511]);

    // One byte more than the free space: the single attempt fails, the growing insert doubles.
    s.resetText();
    w = s.rootWriter();
    const std::string oneMore(508 - 6 + 1, 'y');
    const std::vector<char> before2 = bufferBytes(s);
    // A failed attempt leaves every byte as it was, which bufferBytes compares over the full
    // capacity.
    EXPECT_EQ(nullptr, json::tryWriteString(w.cursor, "k", oneMore.c_str()));
    EXPECT_EQ(before2, bufferBytes(s));
    // writeString grows the buffer through the status, here to 1024 bytes, and then inserts the
    // member.
    w.writeString("k", oneMore.c_str());
    ASSERT_FALSE(w.isNull());
    EXPECT_EQ(1024u, s.capacity());
    EXPECT_EQ(oneMore, readString(s.text(), "k"));
    // The cursor ends just before the closing brace, ready for the next member.
    EXPECT_STREQ("}", w.cursor);
}

TEST(JsonWriterTest, FailedGrowthLeavesTheDocumentAndTheCodeUnchanged) {
    Status s;
    fill(s, -5);
    s.rootWriter().writeString("before", "kept");
    const std::string text = s.text();
    const std::uint32_t capacity = s.capacity();
    // A value as long as the whole buffer cannot fit without growing it.
    const std::string big(capacity, 'z');

    // While this object lives, allocations fail, so the growth the insert needs fails.
    qverr::internal::ScopedAllocationFailure noMemory(0);
    JsonWriter w = s.rootWriter();
    w.writeString("big", big.c_str());
    EXPECT_TRUE(w.isNull());
    w.writeString("after", "lost");  // later writes through the writer do nothing
    EXPECT_TRUE(w.isNull());
    EXPECT_EQ(text, s.text());
    EXPECT_EQ(capacity, s.capacity());
    EXPECT_EQ(-5, s.code());
    // Only one failure is counted: after the first, the writer is null and later writes never try
    // to allocate.
    EXPECT_EQ(1u, qverr::internal::injectedFailureCount());

    // A status that cannot even get its first buffer yields a null root writer and reads "{}".
    Status empty;
    EXPECT_TRUE(empty.rootWriter().isNull());
    // raise still takes the code when no elaboration can be written, and it returns true.
    EXPECT_TRUE(qverr::raise(empty, -52000, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION()));
    EXPECT_EQ(-52000, empty.code());
    EXPECT_STREQ("{}", empty.text());
}

TEST(JsonWriterTest, WritesGoNowhereOnACorruptedBuffer) {
    Status s;
    ASSERT_TRUE(s.setElaborationText(R"({"a":1,})"));
    // The trailing comma fails validation, so neither the root writer nor the translator info can
    // be opened.
    EXPECT_TRUE(s.rootWriter().isNull());
    EXPECT_TRUE(qvyzl::openTranslatorInfo(s).isNull());
    // A top-level array is valid JSON but not an object, so again there is no root writer, and the
    // text stays as it was set.
    ASSERT_TRUE(s.setElaborationText("[]"));
    EXPECT_TRUE(s.rootWriter().isNull());
    EXPECT_STREQ("[]", s.text());
    // growForWriter checks the text before handing back a cursor.
    char* cursor = s.mutableBuffer() + 1;
    // growForWriter validates the text first, and gives null instead of a cursor into text that
    // fails.
    EXPECT_EQ(nullptr, Status::growForWriter(cursor, &s));
}

TEST(JsonWriterTest, AFixedBufferCallbackFillsUpWithoutOverflowing) {
    // The callback replaces the default reallocation for this status and for every growth it
    // needs.
    Status s(&fixedReallocate);
    fill(s, -3);
    ASSERT_EQ(gFixed, s.buffer());
    JsonWriter w = s.rootWriter();
    int written = 0;
    // Writes continue until one no longer fits in the 64 bytes; the null writer then ends the
    // loop.
    while (!w.writeString("k", "0123456789").isNull()) {
        ++written;
    }
    EXPECT_GT(written, 0);
    // The sentinel in the last byte survived every write, so no write ran past the buffer.
    EXPECT_EQ('J', gFixed[63]);
    EXPECT_NE(nullptr, json::findContainerEnd(s.buffer()));

    // Moving between records of different callbacks copies the text; the source keeps its buffer.
    Status heap;
    // heap uses the default callback, so moveFrom copies the text into a buffer of its own rather
    // than taking gFixed.
    EXPECT_TRUE(heap.moveFrom(s));
    EXPECT_STREQ(gFixed, heap.text());
    EXPECT_NE(static_cast<const char*>(gFixed), heap.buffer());
    EXPECT_EQ(gFixed, s.buffer());
}

TEST(StatusRecord, MoveFromHandsTheBufferOverWithTheSameCallback) {
    Status source;
    fill(source, -9);
    const char* buffer = source.buffer();
    Status target;
    fill(target, 4);  // a warning is replaced by the error
    // With the same callback on both statuses, the buffer pointer itself passes over and nothing
    // is copied.
    EXPECT_TRUE(target.moveFrom(source));
    EXPECT_EQ(buffer, target.buffer());
    EXPECT_EQ(-9, target.code());
    EXPECT_STREQ(R"({"mark":-9})", target.text());
    EXPECT_EQ(-9, source.code());  // keeps its code, reads as "{}"
    EXPECT_EQ(nullptr, source.buffer());
    EXPECT_STREQ("{}", source.text());
    // Moving a status from itself is refused.
    EXPECT_FALSE(target.moveFrom(target));
}

TEST(StatusRecord, ElaborationTextAndAssignment) {
    Status s;
    // Null text gives the empty object.
    ASSERT_TRUE(s.setElaborationText(nullptr));
    EXPECT_STREQ("{}", s.text());
    const std::string long_text = "{\"k\":\"" + std::string(3000, 'v') + "\"}";
    ASSERT_TRUE(s.setElaborationText(long_text.c_str()));
    // The 3008-byte text rounds up to a 4096-byte buffer.
    EXPECT_EQ(4096u, s.capacity());
    EXPECT_EQ(long_text, s.text());
    // The argument points into the status's own buffer, and the text still comes through
    // unchanged.
    ASSERT_TRUE(s.setElaborationText(s.text() + 0));  // its own text
    EXPECT_EQ(long_text, s.text());
    {
        // With allocation failing, a fresh status cannot get a buffer, so setting the text fails
        // and the status stays without one.
        qverr::internal::ScopedAllocationFailure noMemory(0);
        Status small;
        EXPECT_FALSE(small.setElaborationText(long_text.c_str()));
        EXPECT_EQ(nullptr, small.buffer());
    }

    Status error;
    fill(error, -2);
    Status holder;
    fill(holder, -1);
    EXPECT_TRUE(holder.assignFrom(error));  // outside the merge rule
    EXPECT_EQ(-2, holder.code());
    EXPECT_STREQ(R"({"mark":-2})", holder.text());
    Status bare;
    bare.setCode(-4);
    // Assigning from a status without a buffer drops the holder's buffer as well.
    EXPECT_TRUE(holder.assignFrom(bare));
    EXPECT_EQ(-4, holder.code());
    EXPECT_EQ(nullptr, holder.buffer());
    // replaceCode also bypasses the merge rule: a positive code replaces the held error -4, which
    // setCode would refuse.
    holder.replaceCode(0x40001);
    EXPECT_EQ(0x40001, holder.code());
    // release clears the code back to 0.
    holder.release();
    EXPECT_EQ(0, holder.code());
}

TEST(StatusRecord, GrowthSizesFollowTheWriterRule) {
    Status s;
    JsonWriter w = s.rootWriter();
    // Records each distinct capacity while 60 members of about 100 bytes each are appended.
    std::vector<std::uint32_t> sizes{s.capacity()};
    const std::string chunk(100, 'c');
    for (int i = 0; i < 60; ++i) {
        w.writeString("k", chunk.c_str());
        if (s.capacity() != sizes.back()) {
            sizes.push_back(s.capacity());
        }
    }
    // The capacity doubles at each growth, from 512 up to 8192 for roughly 6 KB of members.
    EXPECT_EQ((std::vector<std::uint32_t>{512, 1024, 2048, 4096, 8192}), sizes);
    EXPECT_NE(nullptr, json::findContainerEnd(s.buffer()));
}

TEST(RaisingSite, WritesTheStandardKeysAndTheOrderedData) {
    Status s;
    ASSERT_TRUE(qverr::raise(s, -52005, "qvplomaerr_invalidParameter",
                             qverr::SourceLocation{"qvx/site.cpp", 17, qverr::kComponent}));
    // openOrderedData finds the ordered_data array inside translator_info, which raise wrote, and
    // returns a writer at its end.
    JsonWriter items = qverr::openOrderedData(s);
    // Each usage item writes the usage name, the value and a value_type that fits the call; string
    // values are escaped as usual.
    items.appendStringUsage({qverr::kUsageTypeParameterName, "channel \"1\""});
    items.appendInt32Usage(qverr::kUsageTypeChannelName, -3);
    items.appendElaboration("free text");
    EXPECT_STREQ(
        R"({"error_constant":"qvplomaerr_invalidParameter","file":"qvx/site.cpp","line":17,)"
        R"("component":"qvtavrelRemote","translator":"yzlator_qvTavrel","translator_info":)"
        R"({"is_debug":"0","version":1,"ordered_data":[)"
        R"({"type":"usage","usage":"kUsageTypeParameterName","value":"channel \"1\"","value_type":"string"},)"
        R"({"type":"usage","usage":"kUsageTypeChannelName","value":-3,"value_type":"int32_t"},)"
        R"({"type":"elaboration","usage":"free text"}]}})",
        s.text());

    // A later open finds the same list and appends to it.
    const std::string before = s.text();
    // The new item lands inside the existing array, so the text grows just before its closing ]}}.
    qverr::openOrderedData(s).appendElaboration("more");
    EXPECT_EQ(before.substr(0, before.size() - 3) + R"(,{"type":"elaboration","usage":"more"}]}})",
              s.text());

    // A site that finds an error already present writes nothing.
    EXPECT_FALSE(qverr::raise(s, -1, "other", QVERR_SOURCE_LOCATION()));
    EXPECT_EQ(-52005, s.code());
}

TEST(RaisingSite, WithDetailsOpensTheTranslatorItemsOnlyWhenTheCodeIsTaken) {
    const qverr::SourceLocation site{"qvx/site.cpp", 9, qverr::kComponent};
    const std::string head =
        R"({"error_constant":"c","file":"qvx/site.cpp","line":9,"component":"qvtavrelRemote",)"
        R"("translator":"yzlator_qvTavrel","translator_info":{"is_debug":"0","version":1,"ordered_data":[)";

    Status items;
    // raiseWithOrderedData raises the error and returns a writer already at the end of the
    // ordered_data array.
    JsonWriter data = qverr::raiseWithOrderedData(items, -52003, "c", site);
    EXPECT_EQ(head + "]}}", items.text());
    ASSERT_FALSE(data.isNull());
    data.appendInt32Usage(qverr::kUsageTypeChannelName, 2);
    EXPECT_EQ(head + R"({"type":"usage","usage":"kUsageTypeChannelName","value":2,"value_type":"int32_t"}]}})",
              items.text());

    Status text;
    EXPECT_TRUE(qverr::raiseWithElaboration(text, -52003, "c", site, "Memory full"));
    EXPECT_EQ(head + R"({"type":"elaboration","usage":"Memory full"}]}})", text.text());

    // An error already held stays as it was, and the site gets nothing to write to.
    const std::string held = text.text();
    // A refused raise gives a null writer, so any appends the caller makes do nothing.
    EXPECT_TRUE(qverr::raiseWithOrderedData(text, -1, "other", site).isNull());
    EXPECT_FALSE(qverr::raiseWithElaboration(text, -1, "other", site, "more"));
    EXPECT_EQ(-52003, text.code());
    EXPECT_EQ(held, text.text());
}

TEST(RaisingSite, SourceLocationWithoutComponentAndInternalError) {
    Status s;
    qverr::raise(s, -52008, "GetLastError()", qverr::SourceLocation{"a.cpp", 3, nullptr});
    // addWin32Error nests an internal_error object and returns the writer just past it, so writing
    // continues in the outer object.
    qverr::addWin32Error(s.rootWriter(), 5, "Access is denied.").writeString("after", "1");
    EXPECT_STREQ(
        R"j({"error_constant":"GetLastError()","file":"a.cpp","line":3,)j"
        R"("internal_error":{"api":"win32","code":5,"string":"Access is denied."},"after":"1"})",
        s.text());
    Status bare;
    // A null error constant leaves out the error_constant member.
    qverr::raise(bare, -1, nullptr, qverr::SourceLocation{"b.cpp", 1, nullptr});
    // A null message leaves out the string member, and the code is written in full as an unsigned
    // value.
    qverr::addWin32Error(bare.rootWriter(), 4294967295u, nullptr);
    EXPECT_STREQ(R"({"file":"b.cpp","line":1,"internal_error":{"api":"win32","code":4294967295}})",
                 bare.text());
}

TEST(RaisingSite, SourceLocationMacroNamesThisFileRelativeToTheTree) {
    Status s;
    // QVERR_SOURCE_LOCATION supplies this file's path, a positive line and the component.
    qverr::raise(s, -1, "x", QVERR_SOURCE_LOCATION());
    const std::string file = readString(s.text(), "file");
    EXPECT_EQ("tests/foundation/qverr/status_test.cpp", file);
    EXPECT_EQ("qvtavrelRemote", readString(s.text(), "component"));
    EXPECT_GT(json::readInt(json::findKey(s.text(), "line")), 0);
}

TEST(TranslatorInfo, ExistingMembersAreReusedAndOtherTranslatorsLeftAlone) {
    struct Case {
        const char* before;
        const char* after;  // after appending one elaboration item; null: no writer, unchanged
    };
    // Without ordered_data, the three standard members go in at the front of translator_info. An
    // existing ordered_data array is appended to as it is. A different translator name, a
    // translator_info that is not an object, or an ordered_data that is not an array gives no
    // writer.
    const Case cases[] = {
        {R"({"translator":"yzlator_qvTavrel"})",
         R"({"translator":"yzlator_qvTavrel","translator_info":{"is_debug":"0","version":1,)"
         R"("ordered_data":[{"type":"elaboration","usage":"u"}]}})"},
        {R"({"translator" : "yzlator_qvTavrel","translator_info":{"x":1}})",
         R"({"translator" : "yzlator_qvTavrel","translator_info":{"is_debug":"0","version":1,)"
         R"("ordered_data":[{"type":"elaboration","usage":"u"}],"x":1}})"},
        {R"({"translator":"yzlator_qvTavrel","translator_info":{"ordered_data":[1]}})",
         R"({"translator":"yzlator_qvTavrel","translator_info":{"ordered_data":[1,)"
         R"({"type":"elaboration","usage":"u"}]}})"},
        {R"({"translator":"qvxlator_default"})", nullptr},
        {R"({"translator":"yzlator_qvTavrelX"})", nullptr},
        {R"({"translator":"yzlator_qvTavrel","translator_info":"text"})", nullptr},
        {R"({"translator":"yzlator_qvTavrel","translator_info":{"ordered_data":{}}})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Status s;
        ASSERT_TRUE(s.setElaborationText(c.before));
        JsonWriter w = qverr::openOrderedData(s);
        EXPECT_EQ(c.after == nullptr, w.isNull());
        // An append through a null writer does nothing, so the text stays as it was set.
        w.appendElaboration("u");
        EXPECT_STREQ(c.after != nullptr ? c.after : c.before, s.text());
    }
}

TEST(NestedStatus, LocalResultIsFoldedIntoTheParent) {
    Status parent;
    {
        // StatusHolder gives a local status and folds it into the parent when it goes out of
        // scope.
        qverr::StatusHolder holder(parent);
        fill(holder.local(), -5);
    }
    EXPECT_EQ(-5, parent.code());
    EXPECT_STREQ(R"({"mark":-5})", parent.text());

    Status failed;
    fill(failed, -1);
    qverr::StatusHolder holder(failed);
    EXPECT_EQ(0, holder.local().code());  // clean-up work runs with a fresh status
    fill(holder.local(), -7);
    // mergeNestedStatus applies the merge rule, so the local -7 loses to the held -1, and then it
    // releases the local status.
    qverr::mergeNestedStatus(holder);
    EXPECT_EQ(-1, failed.code());  // the first error stays
    EXPECT_STREQ(R"({"mark":-1})", failed.text());
    EXPECT_EQ(0, holder.local().code());
    EXPECT_EQ(nullptr, holder.local().buffer());
}

}  // namespace
