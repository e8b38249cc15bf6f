// libFuzzer target: the texts a caller hands to a session open, through the parsers that read
// them: the option string's DriverSetup value and "Language" entry, the DriverSetup text (strict
// with the product's tags, and lenient), every getter, and a channel string over a table of
// 0 to 69 channels. The first byte chooses the channel count; the rest is the text.
//
// Checked besides crashes, leaks and undefined behaviour: the language and the remainder fit
// their buffers; a language code is 0 to 6; a parsed channel string gives positions inside the
// table, each once; a refused one gives one of the grammar's four codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvkord/ChannelParser.h"
#include "qvkord/DriverSetupParser.h"
#include "qvkord/utilities/parserStringUtils.h"
#include "qvtavrelSharedSource/tavreldriversetupparser/TavrelxDriverSetupParser.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The channel names "0" to "count-1", matched without regard to letter case.
class NumberTable : public qvkord::iRepCapInfo {
public:
    explicit NumberTable(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            names_.push_back(std::to_string(i));
        }
    }
    std::int32_t getIndex(const char* name) override {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (qvkord::parserStringUtils::equalsNoCase(names_[i], name)) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    }
    const char* getName(std::uint32_t position) override {
        return position < names_.size() ? names_[position].c_str() : "";
    }
    const char* getNames() override { return ""; }
    std::int32_t getCount() override { return static_cast<std::int32_t>(names_.size()); }

private:
    std::vector<std::string> names_;
};

template <typename T>
void readAs(qvkord::DriverSetupParser& parser,
            void (qvkord::DriverSetupParser::*get)(const char*, T&, bool&, qverr::Status&), const char* tag) {
    qverr::Status status;
    T value{};
    bool found = false;
    (parser.*get)(tag, value, found, status);
}

void parseOptions(const std::string& text) {
    qvkord::DriverSetupParser parser;
    qverr::Status status;
    char language[qvkord::DriverSetupParserInterface::kLanguageBufferSize + 1];
    char remainder[qvkord::DriverSetupParserInterface::kRemainderBufferSize + 1];
    language[sizeof language - 1] = 'G';
    remainder[sizeof remainder - 1] = 'G';
    parser.extractLanguage(text.c_str(), language, remainder, status);
    if (language[sizeof language - 1] != 'G' || remainder[sizeof remainder - 1] != 'G' ||
        std::strlen(language) > 15 || std::strlen(remainder) > 511) {
        fail("the language or the remainder overran its buffer");
    }
    qvtpl::BasicString setup;
    parser.extractDriverSetup(text.c_str(), setup, status);

    // Lenient, then every getter on every tag the text gave.
    parser.parse(text.c_str(), false, status);
    if (status.isError()) {
        return;
    }
    for (const char* tag : {"Model", "Priority", "Token0", "x", ";y"}) {
        readAs<std::int64_t>(parser, &qvkord::DriverSetupParser::getInt64, tag);
        readAs<std::uint64_t>(parser, &qvkord::DriverSetupParser::getUInt64, tag);
        readAs<std::int32_t>(parser, &qvkord::DriverSetupParser::getInt32, tag);
        readAs<std::uint32_t>(parser, &qvkord::DriverSetupParser::getUInt32, tag);
        readAs<bool>(parser, &qvkord::DriverSetupParser::getBoolean, tag);
        readAs<qvkord::AutoCloseBehavior>(parser, &qvkord::DriverSetupParser::getAutoCloseBehavior, tag);
        qverr::Status s;
        bool found = false;
        char buffer[8];
        const std::int32_t size = parser.getString(tag, buffer, sizeof buffer, found, s);
        if (found && size < static_cast<std::int32_t>(sizeof buffer) && std::strlen(buffer) != static_cast<std::size_t>(size)) {
            fail("getString reported another length than it copied");
        }
    }
}

void parseProduct(const std::string& text) {
    qvtavrelsharedsource::TavrelxDriverSetupParser product;
    try {
        std::int32_t code = -1;
        std::string remainder;
        if (product.getLanguage(text.c_str(), code, remainder) && (code < 0 || code > 6)) {
            fail("a language code outside 0 to 6");
        }
        if (remainder.size() > 511) {
            fail("a remainder over 511 characters");
        }
        product.parse(text);
        for (std::int32_t i = 0; i < product.getTokenCount(); ++i) {
            product.getToken(i);
        }
    } catch (const qverr::Exception& e) {
        if (e.code() != ivierrors::ERR_BAD_OPTION_VALUE && e.code() != -52003) {
            fail("the product parser threw another code");
        }
    }
}

void parseChannels(std::uint32_t count, const std::string& text) {
    NumberTable table(count);
    qvkord::ChannelParser parser(&table);
    qverr::Status status;
    parser.parse(text.c_str(), status);
    if (status.isError()) {
        const std::int32_t c = status.code();
        if (c != ivierrors::ERR_BAD_CHANNEL_NAME && c != ivierrors::ERR_UNKNOWN_CHANNEL_NAME &&
            c != ivierrors::ERR_DUPLICATE_CHANNEL_STRING && c != ivierrors::ERR_OUT_OF_MEMORY) {
            fail("the channel parser gave another code");
        }
        return;
    }
    std::vector<bool> seen(count, false);
    for (std::uint32_t p : parser.indices()) {
        if (p >= count || seen[p]) {
            fail("a position outside the table or named twice");
        }
        seen[p] = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint32_t count = data[0] % 70;
    // The text as a C string: it ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str()));
    parseOptions(text);
    parseProduct(text);
    parseChannels(count, text);
    return 0;
}
