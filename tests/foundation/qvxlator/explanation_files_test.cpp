// The built-in translator "qvxlator_default": error-explanation files below the shared folder,
// their line format, the search order (language folder, base folder, English retry) and the
// code pages of the languages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/qvxlator/qvxlator.h"
#include "foundation/qvxlator/qvxlator_internal.h"
#include "platform/win32/testing/registry_writer.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

namespace {

using qvtest::jsonMember;

constexpr const char* kHeader = "<?xml version=\"1.0\"?>\n<qvdocument>\n";
constexpr const char* kFooter = "</qvdocument>\n";

// Builds one entry: the code goes into the quoted attribute and `text` goes on the lines between
// the tags. For example, entry("5", "five") gives "<qverror code=\"5\">\nfive\n</qverror>\n". A
// trailing "\n" in `text` leaves an empty line before the closing tag.
std::string entry(const std::string& code, const std::string& text) {
    return "<qverror code=\"" + code + "\">\n" + text + "\n</qverror>\n";
}

class ExplanationFiles : public ::testing::Test {
protected:
    // `errors_` is the path that setSharedDir returns. Every write() below is relative to it, and
    // the translator is expected to search that same folder.
    void SetUp() override { errors_ = qvtest::setSharedDir(); }

    // Writes a file below the "errors" folder ("" for the base folder itself).
    void write(const std::string& folder, const std::string& name, const std::string& bytes) {
        // Folder and name are joined with "/", so a name holding a slash, such as
        // "x.txt/inner.txt", puts the file one folder deeper.
        qvtest::writeFile(errors_ + (folder.empty() ? "" : "/" + folder) + "/" + name, bytes);
    }

    // The built-in translator's description of `code` in `language`; the status's code and text
    // go to the out-arguments.
    std::string describe(std::int32_t code, std::uint32_t language, qverr::Status& status) {
        // Each call opens its own session, and SessionDeleter releases it when the function
        // returns.
        std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter> session(qvxlator::createSession(status));
        // The returned buffer belongs to the caller and is released with std::free. A null result
        // becomes "", so tests can compare failed searches with an empty string.
        char* text = session->getStaticDesc(code, qvxlator::kDefaultXlatorName, language, status);
        std::string result = text != nullptr ? text : "";
        std::free(text);
        return result;
    }
    // This overload fails the test on any nonzero status code and prints the status text. Language
    // 0 is the English folder, as the search-order test shows.
    std::string describe(std::int32_t code, std::uint32_t language = 0) {
        qverr::Status status;
        std::string text = describe(code, language, status);
        EXPECT_EQ(0, status.code()) << status.text();
        return text;
    }

    std::string errors_;
};

// The test expects codes 0 to 5 to map to ids 1 to 6 without error. Outside that range, id 1 comes
// back together with -52005, and the JSON debug members name the parser message and the rejected
// value.
TEST(LanguageId, CodesZeroToFiveAndTheRest) {
    for (std::int32_t code = 0; code <= 5; ++code) {
        qverr::Status status;
        EXPECT_EQ(code + 1, qvxlator::toLanguageId(code, status));
        EXPECT_EQ(0, status.code());
    }
    for (std::int32_t code : {6, -1}) {
        qverr::Status status;
        EXPECT_EQ(1, qvxlator::toLanguageId(code, status));
        EXPECT_EQ(-52005, status.code());
        EXPECT_EQ("invalid language", jsonMember(status.text(), "qvxlator_debug.gverrorsparser"));
        EXPECT_EQ(std::to_string(code), jsonMember(status.text(), "qvxlator_debug.lang"));
    }
    // A status that already holds -7 keeps it: the invalid language 9 still yields id 1, but the
    // code is not replaced by -52005.
    qverr::Status held;
    held.setCode(-7);
    EXPECT_EQ(1, qvxlator::toLanguageId(9, held));
    EXPECT_EQ(-7, held.code());
}

// The results follow sscanf's return values: 1 when a number was converted, 0 when the text does
// not start with one, and -1 when only whitespace or nothing is left.
TEST(EntryCode, ReadAsPercentIIn64BitsWrappedTo32) {
    struct Case {
        const char* text;
        int result;
        std::int32_t code;
    };
    // Worked number: 0xBFFA4000 is 3220848640 unsigned. Kept to 32 bits it is 3220848640 -
    // 4294967296 = -1074118656, so the hex, negative and unsigned spellings all give one code.
    // "017" is read as octal, giving 15.
    const Case cases[] = {
        {"0xBFFA4000\">", 1, -1074118656},
        {"-1074118656\">", 1, -1074118656},
        {"3220848640\">", 1, -1074118656},
        {"0x1F\">", 1, 31},
        {"017\">", 1, 15},
        {"  42", 1, 42},
        {"+7", 1, 7},
        {"\">", 0, 0},
        {"abc", 0, 0},
        {"", -1, 0},
        {" \t\n", -1, 0},
    };
    for (const Case& c : cases) {
        std::int32_t code = 0;
        EXPECT_EQ(c.result, qvxlator::readEntryCode(c.text, code)) << c.text;
        // The out-argument is only compared when a number was converted.
        if (c.result == 1) {
            EXPECT_EQ(c.code, code) << c.text;
        }
    }
}

// The code is written in decimal but asked for as the cast of 0xBFFA4000u, so both spellings must
// meet. Neither the empty line left by the trailing "\n" nor the last line break shows up in the
// result.
TEST_F(ExplanationFiles, DescriptionOfAnEntryWithoutItsFinalLineBreak) {
    write("English", "a.err",
          std::string(kHeader) + entry("-1074118656", "First line\nsecond line\n") + entry("5", "five") + kFooter);
    EXPECT_EQ("First line\nsecond line", describe(static_cast<std::int32_t>(0xBFFA4000u)));
    EXPECT_EQ("five", describe(5));
}

// Every line of this file, the header included, ends in CR LF, yet the description comes back with
// LF alone.
TEST_F(ExplanationFiles, CarriageReturnLineFeedReadsAsLineFeed) {
    write("English", "crlf.txt",
          "<?xml version=\"1.0\"?>\r\n<qvdocument>\r\n<qverror code=\"7\">\r\nOne\r\nTwo\r\n</qverror>\r\n"
          "</qvdocument>\r\n");
    EXPECT_EQ("One\nTwo", describe(7));
}

// Text mode as the Windows run-time reads a file: a CR LF pair reads as LF also where the pair
// lies across two reads of the file, a lone CR stays, and a CTRL+Z byte ends the text.
TEST_F(ExplanationFiles, TextModeAcrossReadsLoneCarriageReturnsAndTheEndOfTextByte) {
    // The header is 35 bytes and the opening line with its CR LF is 20, so the description starts
    // at offset 55.
    std::string text = std::string(kHeader) + "<qverror code=\"7\">\r\n";
    // Description lines of 1000 bytes and CR LF each, until the next CR falls on the last byte
    // of a 4096-byte read.
    std::string description;
    // Each pass adds 1002 bytes: 55, 1057, 2059, 3061, 4063. The loop stops at 4063 because it is
    // not below 4096 - 1002 = 3094, so four lines are added, filled with 'a' to 'd'.
    while (text.size() % 4096 < 4096 - 1002) {
        const std::string line(1000, static_cast<char>('a' + description.size() / 1001 % 26));
        text += line + "\r\n";
        description += line + "\n";
    }
    // 4096 - 1 - 4063 = 32 filler bytes put the CR at offset 4095 and its LF at 4096, splitting
    // the pair across two reads.
    const std::string filler(4096 - 1 - text.size() % 4096, 'z');
    text += filler + "\r\nlast\r\n";
    description += filler + "\nlast";
    // Entry 8 holds a CR with no LF after it. In entry 9, the byte 0x1A comes before "<qverror
    // code=\"10\">after" and the footer, so neither is part of the text.
    text += "</qverror>\r\n" + entry("8", "lone\rCR") + entry("9", "before\x1A<qverror code=\"10\">after") + kFooter;
    write("English", "textmode.err", text);
    EXPECT_EQ(description, describe(7));
    EXPECT_EQ("lone\rCR", describe(8));
    // The text ends inside entry 9, which then never closes.
    qverr::Status status;
    // The text ends inside entry 9, so the search fails with the debug message below instead of
    // returning "before".
    EXPECT_EQ("", describe(9, 0, status));
    EXPECT_EQ("Bad explanation file. Could not find the end of the status code definition !",
              jsonMember(status.text(), "qvxlator_debug.debug"));
}

// The header check accepts upper case and an extra encoding attribute, tags match in any case, and
// codes may be written in hex or octal.
TEST_F(ExplanationFiles, HeaderVariantsTagCaseAndCodeForms) {
    write("English", "a.txt",
          "<?XML VERSION=\"1.0\" encoding=\"windows-1252\"?>\n<QVDocument>\n"
          "<QVERROR CODE=\"0x1F\">\nthirty-one\n</QVERROR>\n<qverror code=\"017\">\nfifteen\n</qverror>\n" +
              std::string(kFooter));
    EXPECT_EQ("thirty-one", describe(31));
    EXPECT_EQ("fifteen", describe(15));
}

// All five files describe code 1. Only 5.err has a header and document tag that are accepted, so
// its text is returned, and the empty 4.txt does not stop the search.
TEST_F(ExplanationFiles, FilesThatAreNoExplanationFilesAreIgnored) {
    // A byte-order mark, a wrong version and a missing document tag make the file invisible.
    write("English", "1.txt", "\xEF\xBB\xBF" + std::string(kHeader) + entry("1", "bom") + kFooter);
    write("English", "2.txt", "<?xml version=\"1.1\"?>\n<qvdocument>\n" + entry("1", "version") + kFooter);
    write("English", "3.txt", "<?xml version=\"1.0\"?>\n" + entry("1", "no document") + kFooter);
    write("English", "4.txt", "");
    write("English", "5.err", std::string(kHeader) + entry("1", "the one") + kFooter);
    EXPECT_EQ("the one", describe(1));
}

// The suffix must be exactly ".txt" or ".err" in lower case at the end of the name. "x.txt" is a
// folder and is passed over, so only z.err is read.
TEST_F(ExplanationFiles, OnlyRegularFilesEndingInLowerCaseTxtOrErrAreRead) {
    write("English", "a.TXT", std::string(kHeader) + entry("2", "upper case") + kFooter);
    write("English", "b.txt.bak", std::string(kHeader) + entry("2", "backup") + kFooter);
    write("English", "c.Err", std::string(kHeader) + entry("2", "mixed") + kFooter);
    write("English", "x.txt/inner.txt", std::string(kHeader) + entry("2", "inside a folder") + kFooter);
    write("English", "z.err", std::string(kHeader) + entry("2", "regular") + kFooter);
    EXPECT_EQ("regular", describe(2));
}

// The entry inside qvcomment is skipped, and so are the blank line, the unknown tag and the loose
// text. Nothing after the closing document tag is read, so code 4 is not found and the search
// fails with -52006.
TEST_F(ExplanationFiles, CommentsBlankLinesOtherTagsAndTheDocumentEnd) {
    write("English", "a.err",
          std::string(kHeader) +
              "<qvcomment>\n<qverror code=\"3\">\ncommented out\n</qverror>\n</qvcomment>\n"
              "\n<unknown tag>\nloose text\n" +
              entry("3", "real") + kFooter + entry("4", "after the document"));
    EXPECT_EQ("real", describe(3));
    qverr::Status status;
    describe(4, 0, status);
    EXPECT_EQ(-52006, status.code());
}

// A 3000-byte line must come back whole, not cut at the size of a single read.
TEST_F(ExplanationFiles, LinesLongerThanTheLineBufferAreReadCompletely) {
    const std::string longLine(3000, 'w');
    write("English", "a.err", std::string(kHeader) + entry("8", longLine + "\nend") + kFooter);
    EXPECT_EQ(longLine + "\nend", describe(8));
}

// An empty description counts as not found, so a.err does not end the search and b.err wins over
// c.err.
TEST_F(ExplanationFiles, FirstNonEmptyDescriptionInListingOrderWins) {
    write("English", "a.err", std::string(kHeader) + entry("9", "") + kFooter);  // empty: the search goes on
    write("English", "b.err", std::string(kHeader) + entry("9", "from b") + kFooter);
    write("English", "c.err", std::string(kHeader) + entry("9", "from c") + kFooter);
    EXPECT_EQ("from b", describe(9));
    // An empty entry in the language folder leaves the code to the base folder.
    write("English", "d.err", std::string(kHeader) + "<qverror code=\"10\">\n</qverror>\n" + kFooter);
    write("", "base.err", std::string(kHeader) + entry("10", "from the base folder") + kFooter);
    EXPECT_EQ("from the base folder", describe(10));
}

// Each case overwrites bad.err with the header and a body that has no footer. The `sscanf` field,
// when set, is the conversion result that the status reports.
TEST_F(ExplanationFiles, MalformedFilesFailTheSearch) {
    struct Case {
        std::string body;
        const char* debug;
        const char* sscanf;
    };
    // The cases are: an entry for 99 cut after 30 bytes, so it never closes although 11 is the
    // code asked for; a code "abc" that converts nothing; an attribute ending at the line break;
    // and a line starting with a zero byte.
    const Case cases[] = {
        {entry("99", "never searched for").substr(0, 30), "Bad explanation file. Could not find the end of the status code definition !",
         nullptr},
        {"<qverror code=\"abc\">\nx\n</qverror>\n", "Could not successfully read the status data!", "0"},
        {"<qverror code=\"\n", "Could not successfully read the status data!", "-1"},
        {std::string("\0<bad>\n", 7), "Bad explanation file. Unidentified section heading !", nullptr},
    };
    for (const Case& c : cases) {
        write("English", "bad.err", std::string(kHeader) + c.body);
        qverr::Status status;
        EXPECT_EQ("", describe(11, 0, status));
        EXPECT_EQ(-52006, status.code()) << c.debug;
        EXPECT_EQ(c.debug, jsonMember(status.text(), "qvxlator_debug.debug"));
        if (c.sscanf != nullptr) {
            EXPECT_EQ(c.sscanf, jsonMember(status.text(), "qvxlator_debug.sscanf"));
        }
    }
}

// Languages 0 to 5 use the folders English, French, (none for 2), Japanese, Korean and ChineseS.
// Each file is written in the code page named beside it, and every description is expected back as
// the UTF-8 text passed to toCodePage.
TEST_F(ExplanationFiles, SearchOrderAndCodePagesOfTheLanguages) {
    // English in code page 1252, the other languages each in their own.
    write("English", "e.err",
          std::string(kHeader) + entry("100", qvtest::toCodePage("Caf\xC3\xA9 English", 1252)) +
              entry("101", "English only") + kFooter);
    write("French", "f.err",
          std::string(kHeader) + entry("100", qvtest::toCodePage("Caf\xC3\xA9 fran\xC3\xA7" "ais \xE2\x82\xAC", 1252)) +
              kFooter);
    const std::string japanese = "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC";  // katakana "error"
    const std::string korean = "\xEC\x98\xA4\xEB\xA5\x98";                // hangul "error"
    const std::string chinese = "\xE9\x94\x99\xE8\xAF\xAF";               // simplified "error"
    write("Japanese", "j.err", std::string(kHeader) + entry("100", qvtest::toCodePage(japanese, 932)) + kFooter);
    write("Korean", "k.err", std::string(kHeader) + entry("100", qvtest::toCodePage(korean, 949)) + kFooter);
    write("ChineseS", "c.err", std::string(kHeader) + entry("100", qvtest::toCodePage(chinese, 936)) + kFooter);
    // A code described only in the base folder is read in the code page of the language asked for.
    write("", "base.err", std::string(kHeader) + entry("102", qvtest::toCodePage(japanese, 932)) + kFooter);

    EXPECT_EQ("Caf\xC3\xA9 English", describe(100, 0));
    EXPECT_EQ("Caf\xC3\xA9 fran\xC3\xA7" "ais \xE2\x82\xAC", describe(100, 1));
    // Language 2 has no folder, so code 100 comes from the English file.
    EXPECT_EQ("Caf\xC3\xA9 English", describe(100, 2)) << "no German folder: English";
    EXPECT_EQ(japanese, describe(100, 3));
    EXPECT_EQ(korean, describe(100, 4));
    EXPECT_EQ(chinese, describe(100, 5));
    // Code 101 is missing from the Japanese folder, so the search ends in the English folder.
    EXPECT_EQ("English only", describe(101, 3)) << "described in English only";
    EXPECT_EQ(japanese, describe(102, 3));
    // The two-argument describe also checks that status stays 0, so an invalid language gives
    // English without an error.
    EXPECT_EQ("Caf\xC3\xA9 English", describe(100, 9)) << "an invalid language falls back to English";
    // 0x300 has a low byte of 0 and gives English; the bits above it are reported separately, as
    // the not-found test shows.
    EXPECT_EQ("Caf\xC3\xA9 English", describe(100, 0x300)) << "bits 8..11 do not choose the language";
}

// The expected UTF-8 result is the text that was converted from code page 1252. Writing j.err adds
// a Japanese folder that lacks code 200, which sends the search down the retry path, and the
// result stays the same.
TEST_F(ExplanationFiles, JapaneseCodeOnlyInEnglishIsReadAsCodePage1252) {
    // With and without a Japanese folder (error-and-retry path) the result is the same.
    write("English", "e.err", std::string(kHeader) + entry("200", qvtest::toCodePage("na\xC3\xAFve", 1252)) + kFooter);
    EXPECT_EQ("na\xC3\xAFve", describe(200, 3));
    write("Japanese", "j.err", std::string(kHeader) + entry("201", "other") + kFooter);
    EXPECT_EQ("na\xC3\xAFve", describe(200, 3));
}

// 0x503 has low byte 3 (Japanese), which has no folder, so the report names lang 0 and the value
// above the low byte, 0x503 >> 8 = 5. Code -5 is in no file, so the result is -52006.
TEST_F(ExplanationFiles, NotFoundReportsTheCodeTheFallbackLanguageAndTheExtraBits) {
    write("English", "e.err", std::string(kHeader) + entry("1", "one") + kFooter);
    qverr::Status status;
    EXPECT_EQ("", describe(-5, 0x503, status));
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("qvplomaerr_resourceNotFound", jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("couldn't find description for code", jsonMember(status.text(), "qvxlator_debug.qvxlator_defaultTranslator"));
    EXPECT_EQ("-5", jsonMember(status.text(), "qvxlator_debug.code"));
    EXPECT_EQ("0", jsonMember(status.text(), "qvxlator_debug.lang"));
    EXPECT_EQ("5", jsonMember(status.text(), "qvxlator_debug.ade"));
}

// Nothing is written, so opening the English folder fails with ENOENT, and the status carries the
// folder path.
TEST_F(ExplanationFiles, MissingFoldersAndSharedFolderValue) {
    // No English folder: the failure of opening it is the result.
    qverr::Status status;
    describe(1, 0, status);
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("open dir failed", jsonMember(status.text(), "qvxlator_debug.debug"));
    EXPECT_EQ("errno", jsonMember(status.text(), "internal_error.api"));
    EXPECT_EQ(std::to_string(ENOENT), jsonMember(status.text(), "internal_error.code"));
    EXPECT_EQ("\\Quorvane\\Shared\\errors\\English", jsonMember(status.text(), "qvxlator_debug.path"));

    // No shared folder in the registry: its failure is the result, on every call.
    qvplatform::testing::deleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane");
    // Two attempts show that the second call fails the same way as the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        qverr::Status missing;
        describe(1, 0, missing);
        EXPECT_EQ(-52006, missing.code());
        EXPECT_EQ("RegOpenKeyEx failed", jsonMember(missing.text(), "qvhostq_debug.desc"));
    }
}

TEST_F(ExplanationFiles, SharedFolderValueIsTrimmedBeforeUse) {
    // The value, once its surrounding blanks and trailing backslashes are removed, must name the
    // folder set up in SetUp, or e.err would not be found.
    qvtest::setSharedDir("  \\Quorvane\\Shared\\\\ \t");
    write("English", "e.err", std::string(kHeader) + entry("1", "trimmed") + kFooter);
    EXPECT_EQ("trimmed", describe(1));
}

// The Japanese folder's entry is used even though English has a valid one. A code-page-932 lead
// byte with nothing after it cannot be converted, so the call fails with -52027.
TEST_F(ExplanationFiles, BytesNotValidInTheCodePageFail) {
    write("English", "e.err", std::string(kHeader) + entry("1", "ok") + kFooter);
    write("Japanese", "j.err", std::string(kHeader) + entry("1", "\x81") + kFooter);  // a lead byte alone
    qverr::Status status;
    describe(1, 3, status);
    EXPECT_EQ(-52027, status.code()) << status.text();
}

// Both calls see a status that already holds -3: each returns null and leaves the code unchanged.
TEST_F(ExplanationFiles, ErrorGivenInIsKept) {
    write("English", "e.err", std::string(kHeader) + entry("1", "one") + kFooter);
    qverr::Status status;
    std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter> session(qvxlator::createSession(status));
    status.setCode(-3);
    EXPECT_EQ(nullptr, session->getStaticDesc(1, qvxlator::kDefaultXlatorName, 0, status));
    EXPECT_EQ(-3, status.code());
    EXPECT_EQ(nullptr, qvxlator::createSession(status));
}

// Every listed code must be described in all six languages with status 0, and each code in the
// range checked below must be described in English.
TEST(InstalledErrorFiles, EveryCodeOfTheSystemHasAnEnglishDescription) {
    qvtest::installErrorFiles();
    const std::uint32_t codes[] = {
        0xBFFA0000u, 0xBFFA0001u, 0xBFFA0009u, 0xBFFA0020u, 0xBFFA003Eu, 0xBFFA0044u, 0xBFFA004Cu, 0xBFFA0054u,
        0xBFFA0056u, 0xBFFA0058u, 0xBFFA1190u, 0xBFFA4000u, 0xBFFA4003u, 0xBFFA4086u, 0xBFFA4087u, 0xBFFA9175u,
        0xBFFA9178u, 0xBFFA9182u, 0xBFFC0001u, 0xBFFC0008u, 0x80040371u,
        static_cast<std::uint32_t>(-52000), static_cast<std::uint32_t>(-52003), static_cast<std::uint32_t>(-52005),
        static_cast<std::uint32_t>(-52006), static_cast<std::uint32_t>(-52007), static_cast<std::uint32_t>(-52008),
        static_cast<std::uint32_t>(-52013), static_cast<std::uint32_t>(-52015), static_cast<std::uint32_t>(-52016),
        static_cast<std::uint32_t>(-52027), static_cast<std::uint32_t>(-50003), static_cast<std::uint32_t>(-50175),
    };
    for (std::uint32_t code : codes) {
        for (std::uint32_t language = 0; language < 6; ++language) {
            qverr::Status status;
            std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter> session(qvxlator::createSession(status));
            char* text = session->getStaticDesc(static_cast<std::int32_t>(code), qvxlator::kDefaultXlatorName,
                                                language, status);
            EXPECT_EQ(0, status.code()) << std::hex << code << " " << status.text();
            EXPECT_NE(nullptr, text);
            std::free(text);
        }
    }
    for (std::uint32_t code = 0xBFFA914Eu; code <= 0xBFFA915Cu; ++code) {
        qverr::Status status;
        std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter> session(qvxlator::createSession(status));
        char* text = session->getStaticDesc(static_cast<std::int32_t>(code), qvxlator::kDefaultXlatorName, 0, status);
        EXPECT_NE(nullptr, text) << std::hex << code;
        std::free(text);
    }
}

}  // namespace
