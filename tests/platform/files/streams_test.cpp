// The C run-time's stream opens on Windows paths: text mode reads CR LF as LF, sharing flags,
// errno values, a stream open until its process ends.
#include "platform/win32/layer/root.h"
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::string host(const char* windowsPath) {
    return qvplatform::hostPath(windowsPath);
}

// Reads every line with fgets into a 1024-byte buffer, the way the error-explanation files are read.
std::vector<std::string> readLines(const char16_t* path, const char16_t* mode) {
    std::vector<std::string> lines;
    FILE* f = _wfsopen(path, mode, _SH_DENYNO);
    EXPECT_NE(nullptr, f) << errno;
    if (f == nullptr) {
        return lines;
    }
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, f) != nullptr) {
        lines.emplace_back(buffer);
    }
    EXPECT_EQ(0, fclose(f));
    return lines;
}

TEST(Streams, TextModeReadsCrLfAsLf) {
    qvtest::writeFile(host("\\t.txt"), "one\r\ntwo\rstill two\r\n\r\nlast\r");
    EXPECT_EQ((std::vector<std::string>{"one\n", "two\rstill two\n", "\n", "last\r"}), readLines(u"\\t.txt", u"r"));
    EXPECT_EQ((std::vector<std::string>{"one\n", "two\rstill two\n", "\n", "last\r"}), readLines(u"\\t.txt", u"rt"));
    EXPECT_EQ((std::vector<std::string>{"one\r\n", "two\rstill two\r\n", "\r\n", "last\r"}),
              readLines(u"\\t.txt", u"rb"));
}

TEST(Streams, CrLfSplitAcrossReadsAndLegacyBytes) {
    // The CR of a pair falls on the last byte of the stream's first block of raw bytes.
    std::string content(4095, 'a');
    content += "\r\n\x81\x82\xFE\r\n";
    qvtest::writeFile(host("\\long.txt"), content);
    FILE* f = _wfopen(u"\\long.txt", u"rt");
    ASSERT_NE(nullptr, f);
    std::string all;
    int c;
    while ((c = fgetc(f)) != EOF) {
        all.push_back(static_cast<char>(c));
    }
    fclose(f);
    EXPECT_EQ(std::string(4095, 'a') + "\n\x81\x82\xFE\n", all);
}

TEST(Streams, CtrlZEndsATextStream) {
    qvtest::writeFile(host("\\z.txt"), "before\x1A" "after\n");
    EXPECT_EQ((std::vector<std::string>{"before"}), readLines(u"\\z.txt", u"r"));
    EXPECT_EQ((std::vector<std::string>{"before\x1A" "after\n"}), readLines(u"\\z.txt", u"rb"));
}

TEST(Streams, TextModeWritesLfAsCrLf) {
    FILE* f = _wfsopen(u"\\w.txt", u"w", _SH_DENYWR);
    ASSERT_NE(nullptr, f);
    fputs("a\nb\n", f);
    ASSERT_EQ(0, fclose(f));
    EXPECT_EQ("a\r\nb\r\n", qvtest::readFile(host("\\w.txt")));
    f = _wfsopen(u"\\w.txt", u"ab", _SH_DENYNO);
    ASSERT_NE(nullptr, f);
    fputs("c\n", f);
    ASSERT_EQ(0, fclose(f));
    EXPECT_EQ("a\r\nb\r\nc\n", qvtest::readFile(host("\\w.txt")));
}

TEST(Streams, SeekingATextStreamToItsStart) {
    qvtest::writeFile(host("\\r.txt"), "x\r\ny\r\n");
    FILE* f = _wfopen(u"\\r.txt", u"r");
    ASSERT_NE(nullptr, f);
    char buffer[16];
    ASSERT_NE(nullptr, fgets(buffer, sizeof buffer, f));
    rewind(f);
    ASSERT_NE(nullptr, fgets(buffer, sizeof buffer, f));
    EXPECT_STREQ("x\n", buffer);
    fclose(f);
}

TEST(Streams, FailuresSetErrno) {
    struct Case {
        const char16_t* path;
        const char16_t* mode;
        int shareFlag;
        int error;
    } cases[] = {
        {u"\\missing.txt", u"r", _SH_DENYNO, ENOENT},
        {u"\\missing\\new.txt", u"w", _SH_DENYNO, ENOENT},
        {u"\\x.txt", u"q", _SH_DENYNO, EINVAL},
        {u"\\x.txt", u"rbt", _SH_DENYNO, EINVAL},
        {u"\\x.txt", u"w", 0x77, EINVAL},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(nullptr, _wfsopen(c.path, c.mode, c.shareFlag));
        EXPECT_EQ(c.error, errno);
    }
}

TEST(Streams, SharingFlagsRefuseConflictingOpens) {
    FILE* holder = _wfsopen(u"\\shared.txt", u"w", _SH_DENYWR);
    ASSERT_NE(nullptr, holder);
    errno = 0;
    EXPECT_EQ(nullptr, _wfsopen(u"\\shared.txt", u"a", _SH_DENYNO));
    EXPECT_EQ(EACCES, errno);
    FILE* reader = _wfsopen(u"\\shared.txt", u"r", _SH_DENYNO);
    EXPECT_NE(nullptr, reader);
    if (reader != nullptr) {
        fclose(reader);
    }
    fclose(holder);
    FILE* writer = _wfsopen(u"\\shared.txt", u"a", _SH_DENYNO);
    EXPECT_NE(nullptr, writer);
    if (writer != nullptr) {
        fclose(writer);
    }
}

// A stream left open until its process ends, as a process keeps its lock files, is no leak: the
// leak check at the end of this test's process (in the sanitized builds) reports nothing.
TEST(Streams, AStreamLeftOpenUntilTheProcessEndsIsNoLeak) {
    static FILE* const kept = _wfsopen(u"\\kept.lock", u"wb", _SH_DENYNO);
    ASSERT_NE(nullptr, kept) << errno;
    EXPECT_NE(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), _get_osfhandle(_fileno(kept)));
}

}  // namespace
