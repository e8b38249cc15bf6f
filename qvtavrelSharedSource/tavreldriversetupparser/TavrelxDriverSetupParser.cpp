/*
 * Implements the product's DriverSetup parser over a generic parser: the constructor registers the
 * tags, getLanguage takes out and decodes the Language entry, and parse reads each tag into its
 * optional field. Tags must be registered before parse runs. Each read has its own throwing
 * status, so a failure throws from the read that caused it.
 */
#include "qvtavrelSharedSource/tavreldriversetupparser/TavrelxDriverSetupParser.h"

#include "foundation/qverr/Exception.h"
#include "qvkord/utilities/parserStringUtils.h"

namespace qvtavrelsharedsource {
namespace {

namespace psu = qvkord::parserStringUtils;

constexpr const char* kLanguageNames[] = {"en", "fr", "de", "jp", "ko", "ch", "zz"};

// An option value with its own status: an error is thrown when the read's scope ends.
template <typename T, typename Read>
std::optional<T> readValue(Read read) {
    // A tag not given, or a read whose status holds an error, yields an empty optional; the value
    // starts from zero.
    qverr::ThrowingStatus status;
    T value{};
    bool found = false;
    read(value, found, status);
    if (!found || status.isError()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readString(qvkord::DriverSetupParser& parser, const char* tag) {
    qverr::ThrowingStatus status;
    bool found = false;
    // The first call, with no buffer, asks only for the size the value needs; the second fills a
    // string of that size, and its return trims the string to the length written.
    const std::int32_t size = parser.getString(tag, nullptr, 0, found, status);
    if (!found || status.isError()) {
        return std::nullopt;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const std::int32_t length = parser.getString(tag, &value[0], size, found, status);
    if (!found || status.isError()) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(length));
    return value;
}

// A number that must be one of two, kept as the matching code; another number is
// ERR_BAD_OPTION_VALUE naming the two it may be.
struct TwoChoices {
    std::int32_t given[2];
    std::int32_t kept[2];
    const char* possibleValues;
};

// E.g. CoolingMode 58 matches given[1] and is kept as 512; 40 matches neither and raises
// ERR_BAD_OPTION_VALUE listing 38, 58.
std::optional<std::int32_t> choose(const std::optional<std::int32_t>& value, const TwoChoices& choices) {
    if (!value) {
        return std::nullopt;
    }
    for (int i = 0; i < 2; ++i) {
        if (*value == choices.given[i]) {
            return choices.kept[i];
        }
    }
    qverr::ThrowingStatus status;
    psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION())
        .appendStringUsage({qverr::kUsageTypePossibleValues, choices.possibleValues});
    return std::nullopt;
}

constexpr TwoChoices kCoolingModes{{38, 58}, {256, 512}, "38, 58"};
constexpr TwoChoices kPXIPowerCapabilities{{0, 3}, {0, 1}, "0, 3"};

}  // namespace

// E.g. 2 gives de; 7 and -1 both give zz.
const char* driverSetupLanguageName(std::int32_t languageCode) {
    return languageCode >= 0 && languageCode < kOtherLanguage ? kLanguageNames[languageCode]
                                                              : kLanguageNames[kOtherLanguage];
}

TavrelxDriverSetupParserImpl::TavrelxDriverSetupParserImpl(qvkord::DriverSetupParser* parser) : parser_(parser) {
    // Each tag is registered under its own throwing status, so a refused tag throws before the
    // next one is added.
    const auto add = [this](const char* tag) {
        qverr::ThrowingStatus status;
        parser_->addTag(tag, status);
    };
    add("Model");
    add("BoardType");
    {
        qverr::ThrowingStatus status;
        parser_->addSessionTags(status);
    }
    add("ExtendedMaximumCurrentRange");
    add("CoolingMode");
    add("PXIPowerCapabilities");
    add("SenseLeadErrorDetectionEnabled");
}

bool TavrelxDriverSetupParserImpl::getLanguage(const char* optionString, std::int32_t& languageCode,
                                               std::string& remainder) {
    char language[qvkord::DriverSetupParserInterface::kLanguageBufferSize] = {};
    char rest[qvkord::DriverSetupParserInterface::kRemainderBufferSize] = {};
    {
        qverr::ThrowingStatus status;
        parser_->extractLanguage(optionString, language, rest, status);
    }
    remainder = rest;
    // An empty language means no entry with a value: remainder is already set and languageCode is
    // left as it was.
    if (language[0] == '\0') {
        return false;
    }
    std::int32_t code = 0;
    // The search stops before index 6, so an unknown name and zz itself both get 6; equalsNoCase
    // makes FR give 1.
    while (code < kOtherLanguage && !psu::equalsNoCase(language, kLanguageNames[code])) {
        ++code;
    }
    languageCode = code;
    return true;
}

void TavrelxDriverSetupParserImpl::parse(const std::string& text) {
    // Cleared first so that any throw below leaves the parser marked not parsed.
    parsed_ = false;
    {
        qverr::ThrowingStatus status;
        // The generic parse has its own scope, so its error throws before any value is read.
        parser_->parse(text.c_str(), status);
    }
    qvkord::DriverSetupParser& p = *parser_;
    const auto boolean = [&p](const char* tag) {
        return readValue<bool>([&](bool& v, bool& f, qverr::Status& s) { p.getBoolean(tag, v, f, s); });
    };
    const auto int32 = [&p](const char* tag) {
        return readValue<std::int32_t>([&](std::int32_t& v, bool& f, qverr::Status& s) { p.getInt32(tag, v, f, s); });
    };

    model_ = readString(p, "Model");
    boardType_ = readString(p, "BoardType");
    debugSession_ = boolean("DebugSession");
    autoCloseBehavior_ = readValue<std::int32_t>([&p](std::int32_t& v, bool& f, qverr::Status& s) {
        // Starts from SameProcess so the stored code is defined before the read; readValue
        // discards it when the tag is absent.
        qvkord::AutoCloseBehavior behavior = qvkord::AutoCloseBehavior::SameProcess;
        p.getAutoCloseBehavior("AutoCloseBehavior", behavior, f, s);
        v = static_cast<std::int32_t>(behavior);
    });
    priority_ = int32("Priority");
    for (std::int32_t i = 0; i < kTokenCount; ++i) {
        tokens_[i] = getToken(i);
    }
    extendedMaximumCurrentRange_ = boolean("ExtendedMaximumCurrentRange");
    coolingMode_ = choose(int32("CoolingMode"), kCoolingModes);
    pxiPowerCapabilities_ = choose(int32("PXIPowerCapabilities"), kPXIPowerCapabilities);
    senseLeadErrorDetectionEnabled_ = boolean("SenseLeadErrorDetectionEnabled");
    parsed_ = true;
}

std::optional<std::uint32_t> TavrelxDriverSetupParserImpl::getToken(std::int32_t index) {
    // Reads live from the generic parser, not from tokens_; e.g. index 2 reads the tag Token2.
    const std::string tag = "Token" + std::to_string(index);
    return readValue<std::uint32_t>(
        [&](std::uint32_t& v, bool& f, qverr::Status& s) { parser_->getUInt32(tag.c_str(), v, f, s); });
}

}  // namespace qvtavrelsharedsource
