// The platform library's fixed-size status: merge rule and what a full record stores.
#include "foundation/qvploma/tStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nQVPLOMAS100::tStatus;

// A zero offer is never taken. A positive code is taken only over zero. A negative code is taken
// over zero or a positive one, but never over another negative, so the first error stays. setCode
// returns whether it took the offer.
TEST(PlatformStatus, KeepsTheFirstErrorAndAWarningUntilAnErrorComes) {
    struct Case {
        int held;
        int offered;
        bool taken;
    };
    const Case cases[] = {
        {0, 0, false},           {0, 5, true},   {0, -1, true},       {5, 7, false},
        {5, -1, true},           {5, 0, false},  {-52000, -52003, false}, {-1, 5, false},
        {-1, 0, false},
    };
    for (const Case& c : cases) {
        tStatus status;
        status.code = c.held;
        EXPECT_EQ(c.taken, status.setCode(c.offered, "comp", "file.cpp", 7)) << c.held << " " << c.offered;
        EXPECT_EQ(c.taken ? c.offered : c.held, status.code) << c.held << " " << c.offered;
    }
}

TEST(PlatformStatus, FullRecordStoresWhereTheCodeWasRaised) {
    tStatus status;
    // The full record is 208 bytes long, and this size decides below whether the texts and line
    // are stored.
    EXPECT_EQ(208u, status.size);
    status.extension = 77;
    // Taking a code stores the component cut to its first 9 characters, the file and the line, and
    // resets extension to 0.
    ASSERT_TRUE(status.setCode(-52008, "qvtavrelRemote", "qvploma/quarks/thread.cpp", 975));
    EXPECT_STREQ("qvtavrelR", status.component);  // the first 9 characters
    EXPECT_STREQ("qvploma/quarks/thread.cpp", status.file);
    EXPECT_EQ(975, status.line);
    EXPECT_EQ(0u, status.extension);

    // A code that is not taken changes nothing.
    EXPECT_FALSE(status.setCode(-52016, "other", "other.cpp", 1));
    EXPECT_STREQ("qvtavrelR", status.component);
    EXPECT_STREQ("qvploma/quarks/thread.cpp", status.file);
    EXPECT_EQ(975, status.line);
}

TEST(PlatformStatus, LongPathsKeepBothEnds) {
    std::string exact;
    // 100 characters cycling through a to z, which is the longest file text that is kept whole.
    for (int i = 0; i < 100; ++i) {
        exact.push_back(static_cast<char>('a' + i % 26));
    }
    tStatus whole;
    whole.setCode(-1, "c", exact.c_str(), 1);
    EXPECT_EQ(exact, whole.file);

    const std::string longer = exact + "Z";
    tStatus cut;
    cut.setCode(-1, "c", longer.c_str(), 1);
    // At 101 characters the text keeps its first 49 and last 49 characters with ".." between them:
    // 49 + 2 + 49 = 100.
    EXPECT_EQ(longer.substr(0, 49) + ".." + longer.substr(longer.size() - 49), cut.file);
    EXPECT_EQ(100u, std::string(cut.file).size());
}

TEST(PlatformStatus, ShortRecordAndMissingTextsKeepOnlyWhatTheyCan) {
    // A record one byte short of full still takes the code, but stores no component, file or line
    // and leaves extension untouched.
    tStatus shortRecord(207);
    shortRecord.extension = 9;
    ASSERT_TRUE(shortRecord.setCode(-52005, "qvtavrelRemote", "file.cpp", 151));
    EXPECT_EQ(-52005, shortRecord.code);
    EXPECT_STREQ("", shortRecord.component);
    EXPECT_STREQ("", shortRecord.file);
    EXPECT_EQ(0, shortRecord.line);
    EXPECT_EQ(9u, shortRecord.extension);

    tStatus noTexts;
    // Null texts are stored as empty strings, while the line is still kept.
    ASSERT_TRUE(noTexts.setCode(3, nullptr, nullptr, 12));
    EXPECT_STREQ("", noTexts.component);
    EXPECT_STREQ("", noTexts.file);
    EXPECT_EQ(12, noTexts.line);
}

}  // namespace
