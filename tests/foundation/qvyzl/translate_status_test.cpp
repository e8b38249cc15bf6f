// Status translation: the translators' texts laid out as raw text, the fallback chain, nested
// errors, the re-encoding into the language's code page, and the failure text.
#include "foundation/qvyzl/yzlate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/qvploma/Errors.h"
#include "foundation/qvxlator/json1.h"
#include "platform/standins/qvxlator/qvxlator.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

namespace {

using qvtest::jsonMember;
using SessionPtr = std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter>;

// Header and footer of an error file; the entries sit between them.
constexpr const char* kHeader = "<?xml version=\"1.0\"?>\n<qvdocument>\n";
constexpr const char* kFooter = "</qvdocument>\n";

// The text sits on lines of its own inside the element; the read description has no outer newlines
// but keeps the inner ones, as the two-line entry 101 shows.
std::string entry(std::int32_t code, const std::string& text) {
    return "<qverror code=\"" + std::to_string(code) + "\">\n" + text + "\n</qverror>\n";
}

// A status with `code` and the elaboration `json`.
struct Given {
    qverr::Status status;
    // The elaboration is set only when one is given, so Given(code) stands for a bare code.
    Given(std::int32_t code, const char* json = nullptr) {
        status.setCode(code);
        if (json != nullptr) {
            status.setElaborationText(json);
        }
    }
};

// An elaboration that names the library's translator, as the system's raising sites write it.
constexpr const char* kYzElaboration =
    "{\"error_constant\":\"qvplomaerr_invalidParameter\",\"file\":\"a.cpp\",\"line\":12,\"component\":"
    "\"qvtavrelRemote\",\"translator\":\"yzlator_qvTavrel\",\"translator_info\":{\"is_debug\":\"0\",\"version\":1,"
    "\"ordered_data\":[{\"type\":\"usage\",\"usage\":\"kUsageTypeChannelName\",\"value\":\"7\",\"value_type\":"
    "\"string\"},{\"type\":\"elaboration\",\"usage\":\"kVeskSetupNotParsed\"}]}}";

class TranslateStatus : public ::testing::Test {
protected:
    void SetUp() override {
        // setSharedDir gives the folder the translators read, with one subfolder per language.
        errors_ = qvtest::setSharedDir();
        // Entry 200 is stored in code page 1252, and -52005 carries the files' own wording, so a
        // fallback to the bare code can be told apart from the library's text.
        write("English", "e.err",
              std::string(kHeader) + entry(100, "Top level") + entry(101, "Inner\nsecond line") +
                  entry(102, "Deeper") + entry(-52005, "Invalid parameter (from the files).") +
                  entry(200, qvtest::toCodePage("Caf\xC3\xA9", 1252)) + kFooter);
        // The Japanese file holds only 200, in code page 932, so every other code in language 3
        // comes from the English file.
        write("Japanese", "j.err",
              std::string(kHeader) + entry(200, qvtest::toCodePage("\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC", 932)) +
                  kFooter);
        qverr::Status status;
        // Each test gets a fresh session, so no test inherits a loaded or remembered library.
        session_.reset(qvxlator::createSession(status));
    }

    void write(const std::string& folder, const std::string& name, const std::string& bytes) {
        qvtest::writeFile(errors_ + "/" + folder + "/" + name, bytes);
    }

    // Fills the output with before, runs translateStatus, and returns the whole buffer by its
    // size, so tests can see whether the result replaced or extended the earlier text.
    std::string translate(const qverr::Status& in, std::uint32_t language, std::uint32_t flags,
                          qverr::Status& status, const std::string& before = std::string()) {
        qvtpl::BasicString out;
        qverr::Status scratch;
        out.assign(before.c_str(), scratch);
        qvyzl::translateStatus(session_.get(), in, language, flags, out, status);
        return std::string(out.c_str(), out.size());
    }
    std::string translate(const qverr::Status& in, std::uint32_t language, std::uint32_t flags) {
        qverr::Status status;
        std::string text = translate(in, language, flags, status);
        EXPECT_EQ(0, status.code()) << status.text();
        return text;
    }

    std::string errors_;
    SessionPtr session_;
};

TEST_F(TranslateStatus, SuccessLeavesTheTextAlone) {
    Given in(0);
    qverr::Status status;
    // A success code leaves the caller's text untouched, even with the appending flag.
    EXPECT_EQ("kept", translate(in.status, 0, 0x40000001, status, "kept"));
    EXPECT_EQ(0, status.code());
    Given failing(100);
    qverr::Status held;
    held.setCode(-9);
    // A status that already holds an error stops the call, so the text and the code -9 stay as
    // they were.
    EXPECT_EQ("kept", translate(failing.status, 0, 0x1, held, "kept"));
    EXPECT_EQ(-9, held.code());
}

TEST_F(TranslateStatus, BuiltInTranslatorForAnElaborationThatNamesNone) {
    Given in(100, "{\"error_constant\":\"x\"}");
    // The elaboration names no translator, so the built-in one answers from the English file.
    EXPECT_EQ("Top level", translate(in.status, 0, 0x1));
    // Assigning replaces what the caller had; re-encoding appends.
    qverr::Status status;
    EXPECT_EQ("Top level", translate(in.status, 0, 0x1, status, "old "));
    EXPECT_EQ("old Top level", translate(in.status, 0, 0x40000001, status, "old "));
    EXPECT_EQ(0, status.code());
}

TEST_F(TranslateStatus, ReencodedIntoTheCodePageOfTheLanguage) {
    Given in(200);
    // Under 0x1 the file's 1252 bytes come back as UTF-8; under kConverterFlags they are written
    // in the language's code page, 1252 for language 0 and 932 for language 3.
    EXPECT_EQ("Caf\xC3\xA9", translate(in.status, 0, 0x1));
    EXPECT_EQ("Caf\xE9", translate(in.status, 0, qvyzl::kConverterFlags));
    EXPECT_EQ(qvtest::toCodePage("\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC", 932),
              translate(in.status, 3, qvyzl::kConverterFlags));
    // A Japanese session whose code is described in English only: 1252 read, 932 written.
    Given english(100);
    // The text is ASCII, so its bytes are the same in both code pages.
    EXPECT_EQ("Top level", translate(english.status, 3, qvyzl::kConverterFlags));
}

TEST_F(TranslateStatus, NoDescriptionAnywhereLeavesTheFailureAndItsText) {
    Given in(-777);
    qverr::Status status;
    // No file describes -777 and no translator is named, so the status is -52006, the output is
    // the failure's own JSON, and the code is recorded in it.
    const std::string text = translate(in.status, 0, qvyzl::kConverterFlags, status);
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ(std::string(status.text()), text) << "the failure's JSON is the text";
    EXPECT_EQ("-777", jsonMember(text, "qvxlator_debug.code"));

    qverr::Status second;
    // When the output already holds text, the failure's JSON follows it after a blank line.
    EXPECT_EQ("before\n\n" + std::string(status.text()),
              translate(in.status, 0, qvyzl::kConverterFlags, second, "before"));
}

TEST_F(TranslateStatus, InvalidLanguageIsRefusedWhenReencoding) {
    Given in(100);
    // Language 6 fails only when re-encoding: the translators fall back to English, but no code
    // page can be chosen, which gives -52005.
    EXPECT_EQ("Top level", translate(in.status, 6, 0x1)) << "English is the translators' fallback";
    qverr::Status status;
    const std::string text = translate(in.status, 6, qvyzl::kConverterFlags, status);
    EXPECT_EQ(-52005, status.code());
    EXPECT_EQ("invalid language", jsonMember(text, "qvxlator_debug.gverrorsparser"));
}

TEST_F(TranslateStatus, FallbackToTheBareCodeWhenTheNamedTranslatorIsMissing) {
    // No translator library: the elaboration's translator cannot be had, the bare code can.
    Given in(-52005, kYzElaboration);
    EXPECT_EQ("Invalid parameter (from the files).", translate(in.status, 0, 0x7));
    // Nothing at all describes it: the failure is the built-in translator's.
    Given unknown(-778, kYzElaboration);
    qverr::Status status;
    translate(unknown.status, 0, 0x1, status);
    EXPECT_EQ(-52006, status.code());
    EXPECT_EQ("couldn't find description for code",
              jsonMember(status.text(), "qvxlator_debug.qvxlator_defaultTranslator"));
}

TEST_F(TranslateStatus, LibraryTranslatorWithStaticDynamicAndDebugSections) {
    qvtest::installStandin("qvxlator");
    Given in(-52005, kYzElaboration);
    // Bit 0x1 asks for the static text, 0x2 for the dynamic items and 0x4 for the debug section,
    // and the sections are separated by a blank line.
    EXPECT_EQ("A parameter is not valid.", translate(in.status, 0, 0x1));
    EXPECT_EQ("Un param\xC3\xA8tre n'est pas valide.", translate(in.status, 1, 0x1));
    EXPECT_EQ("Un param\xE8tre n'est pas valide.", translate(in.status, 1, qvyzl::kConverterFlags));
    // The usage item renders as Channel name: 7, and the elaboration item adds its value with no
    // separator.
    EXPECT_EQ("A parameter is not valid.\n\nChannel name: 7kVeskSetupNotParsed", translate(in.status, 0, 0x3));
    EXPECT_EQ("A parameter is not valid.\n\nChannel name: 7kVeskSetupNotParsed\n"
              "\nerror_constant: qvplomaerr_invalidParameter\nfile: a.cpp\nline: 12",
              translate(in.status, 0, 0x7));
    // The dynamic items alone carry no leading blank line.
    EXPECT_EQ("Channel name: 7kVeskSetupNotParsed", translate(in.status, 0, 0x2));
    // A code the library does not describe falls back to the built-in translator's files.
    Given other(100, kYzElaboration);
    // Code 100 is not one the library describes, so the built-in translator's files answer even
    // though the elaboration names the library's translator.
    EXPECT_EQ("Top level", translate(other.status, 0, 0x3));
}

TEST_F(TranslateStatus, NestedErrorsFollowIndentedDepthFirst) {
    Given in(100,
             "{\"nested_error\":[{\"code\":101,\"nested_error\":{\"code\":102}},{\"code\":102}]}");
    // Bit 0x8 adds nested errors depth first: 101 with both its lines indented three spaces, then
    // its own nested 102 at six, then the second 102 at three again, each after a blank line.
    EXPECT_EQ("Top level\n\n   Inner\n   second line\n\n      Deeper\n\n   Deeper", translate(in.status, 0, 0x9));
    EXPECT_EQ("Top level", translate(in.status, 0, 0x1)) << "without 0x8 nested errors are left out";
}

TEST_F(TranslateStatus, NestedErrorsOfWrongTypesFailTheRawTextAndFallBack) {
    struct Case {
        const char* json;
        const char* message;
        const char* typeKey;
        const char* type;
    };
    // A number inside the array and a string in place of the array fail differently; each failure
    // names the JSON type it met and copies the elaboration.
    const Case cases[] = {
        {"{\"nested_error\":[{\"code\":101},5]}", "nested_error contains invalid json type on one of the element",
         "invalid json_type", "3"},
        {"{\"nested_error\":\"x\"}", "nested_error contains invalid json type", "jsonz_type", "4"},
    };
    for (const Case& k : cases) {
        Given in(100, k.json);
        qvtpl::BasicString raw;
        qverr::Status status;
        // The raw-text function is called directly to see the failure that translateStatus hides
        // by retrying.
        qvxlator::json1::translateErrStatusToRawText(session_.get(), in.status, 0, 0x9, raw, status);
        EXPECT_EQ(-52005, status.code()) << k.json;
        EXPECT_EQ(k.message, jsonMember(status.text(), "qvxlator_debug.translateErrStatusToFormattedText"));
        EXPECT_EQ(k.type, jsonMember(status.text(), std::string("qvxlator_debug.") + k.typeKey));
        EXPECT_EQ(k.json, jsonMember(status.text(), "qvxlator_debug.json"));
        // The translation retries without the nested errors.
        EXPECT_EQ("Top level", translate(in.status, 0, 0x9));
    }
    // The first element of the array was translated before the second failed.
    Given in(100, cases[0].json);
    qvtpl::BasicString raw;
    qverr::Status status;
    qvxlator::json1::translateErrStatusToRawText(session_.get(), in.status, 0, 0x9, raw, status);
    EXPECT_EQ("Top level\n\n   Inner\n   second line", std::string(raw.c_str()));
}

TEST_F(TranslateStatus, LanguageBitsAboveTheCodeReachTheTranslators) {
    Given in(-779);
    qverr::Status status;
    // In the language 0x0A03, the bits above the low byte, 10 here, reach the translators and
    // appear as ade in the failure.
    translate(in.status, 0x0A03, 0x1, status);
    EXPECT_EQ("10", jsonMember(status.text(), "qvxlator_debug.ade"));
    EXPECT_EQ("0", jsonMember(status.text(), "qvxlator_debug.lang"));
}

// With the installed error files, every mapped code must translate in language 3 with re-encoding,
// without failure and with some text.
TEST_F(TranslateStatus, EveryLibraryCodeMappedForAClientHasAnInstalledDescription) {
    qvtest::installErrorFiles();
    for (std::int32_t code : {-52000, -52003, -52005, -52006, -52007, -52008, -52013, -52015, -52016, -52027,
                              -50003, -50175}) {
        Given in(qvyzl::mapStatusCode(code));
        qverr::Status status;
        const std::string text = translate(in.status, 3, qvyzl::kConverterFlags, status);
        EXPECT_EQ(0, status.code()) << code << ": " << text;
        EXPECT_FALSE(text.empty());
    }
}

TEST(RawTextLayout, FormatterTrimsIndentsAndEndsWithAnEmptyLine) {
    struct Case {
        const char* in;
        std::uint32_t depth;
        const char* out;
    };
    // The formatter drops leading newlines, indents each line by three spaces per level, and
    // closes with an empty line; for example, x\ny at depth 1 becomes "   x\n   y\n\n".
    for (const Case& k : {Case{"A\r\nB\n", 2, "      A\r\n      B\n\n"}, Case{"\n\nA\r\nB\n", 0, "A\r\nB\n\n"},
                          Case{"\r\n", 1, "   \n\n"}, Case{"x\ny", 1, "   x\n   y\n\n"}}) {
        qverr::Status status;
        qvtpl::BasicString text;
        text.assign(k.in, status);
        qvxlator::json1::RawTextFormatter().format(k.depth, text, status);
        EXPECT_EQ(k.out, std::string(text.c_str())) << k.in;
    }
}

TEST(RawTextLayout, ReportItems) {
    struct Case {
        const char* items;
        const char* out;
    };
    for (const Case& k : {
             // A usage item, or an item with no type, starts a new line with its key, a colon and
             // its values joined by commas; an elaboration item adds its value alone. An empty key
             // drops the colon, and a missing value leaves it empty. Text after the array is
             // ignored, and input that is not an array adds nothing.
             Case{"[{\"type\":\"usage\",\"key\":\"k\",\"value\":[\"a\",\"b\"]}]", "\nk: a, b"},
             Case{"[{\"type\":\"elaboration\",\"value\":\"x\"}]", "x"},
             Case{" [ {\"key\":\"a\\nb\",\"value\":\"\\u00e9\"} , {\"value\":\"v\"} ] trailing", "\na\nb: \xC3\xA9\nv"},
             Case{"[{\"type\":\"usage\",\"key\":\"\",\"value\":\"no key\"}]", "\nno key"},
             Case{"[{\"type\":\"usage\",\"key\":\"only key\"}]", "\nonly key: "},
             Case{"[]", ""},
             Case{"{\"not\":\"an array\"}", ""},
         }) {
        qverr::Status status;
        qvtpl::BasicString out;
        qvxlator::json1::formatDynamicReportItems(qvxlator::json1::kRawTextItems, k.items, out, status);
        EXPECT_EQ(0, status.code()) << k.items << status.text();
        EXPECT_EQ(k.out, std::string(out.c_str())) << k.items;
    }
}

TEST(RawTextLayout, InvalidReportItemsAppendNothing) {
    struct Case {
        const char* items;
        const char* message;
        const char* extraKey;
        const char* extraValue;
    };
    for (const Case& k : {
             // A number value, a null in a value list, and an item that is not an object each fail
             // with -52005, with an extra member that names the offending type where one applies.
             Case{"[{\"value\":\"ok\"},{\"type\":\"usage\",\"value\":5}]", "json1 dynamic object invalid. value can only be string",
                  "value type", "3"},
             Case{"[{\"value\":[\"a\",null]}]", "json1 dynamic object invalid. value can only be string", "value type", "1"},
             Case{"[{\"value\":\"ok\"},\"text\"]", "json1 dynamic object invalid. each array item must be an object",
                  "json1DynamicObjectBegin", nullptr},
         }) {
        qverr::Status status;
        qvtpl::BasicString out;
        out.assign("before", status);
        // The items are rendered apart and appended only on success, so the output still reads
        // before after a failure.
        qvxlator::json1::formatDynamicReportItems(qvxlator::json1::kRawTextItems, k.items, out, status);
        EXPECT_EQ(-52005, status.code()) << k.items;
        EXPECT_EQ(k.message, jsonMember(status.text(), "qvxlator_debug.formatDynamicReportItems"));
        const auto extra = jsonMember(status.text(), std::string("qvxlator_debug.") + k.extraKey);
        EXPECT_TRUE(extra.has_value()) << status.text();
        if (k.extraValue != nullptr) {
            EXPECT_EQ(k.extraValue, extra);
        }
        EXPECT_EQ("before", std::string(out.c_str())) << "the partly rendered array is not appended";
    }
}

}  // namespace
