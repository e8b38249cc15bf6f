// The product's DriverSetup parser, made for every client session open.
//
// It registers the product's DriverSetup tags with a generic qvkord::DriverSetupParser, takes the
// "Language" entry out of the session's option string, parses the DriverSetup text strictly,
// checks and converts every value once and keeps the results as optional values (empty when the
// tag was not given). Failures are thrown as qverr::Exception carrying the generic parser's
// status (ERR_BAD_OPTION_VALUE 0xBFFA004C for a malformed text or value, -52003 for misuse).
//
// The tags and what they are read as:
//   "Model", "BoardType"                      strings
//   "DebugSession"                            boolean
//   "AutoCloseBehavior"                       "Never" 0, "SameProcess" 1, "AnyProcess" 2
//   "Priority"                                32-bit signed integer
//   "Token0" ... "Token3"                     32-bit unsigned integers
//   "ExtendedMaximumCurrentRange"             boolean
//   "CoolingMode"                             38 or 58, kept as 256 or 512
//   "PXIPowerCapabilities"                    0 or 3, kept as 0 or 1
//   "SenseLeadErrorDetectionEnabled"          boolean
// One object per session open, used by that open's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qvkord/DriverSetupParser.h"

namespace qvtavrelsharedsource {

// The language names of the DriverSetup entry "Language:<name>;", indexed by the error-text
// language code: 0 "en", 1 "fr", 2 "de", 3 "jp", 4 "ko", 5 "ch", 6 "zz" (any other language).
inline constexpr std::int32_t kOtherLanguage = 6;
// The name of a language code; "zz" for codes outside 0 to 5.
const char* driverSetupLanguageName(std::int32_t languageCode);

class TavrelxDriverSetupParserInterface {
public:
    virtual ~TavrelxDriverSetupParserInterface() = default;

    // Takes the "Language" entry out of the DriverSetup value of `optionString`. `remainder`
    // receives the option string without the entry (at most 511 characters) in every case. True,
    // with the entry's language code in `languageCode` (6 for a name not in the table), when an
    // entry with a value was found; false, leaving `languageCode` as it was, otherwise.
    virtual bool getLanguage(const char* optionString, std::int32_t& languageCode, std::string& remainder) = 0;
    // Parses a DriverSetup text strictly and reads every tag. After a failure the values read so
    // far stay and isParsed() is false.
    virtual void parse(const std::string& text) = 0;
    virtual bool isParsed() const = 0;
    // The tag "Token<index>" as the generic parser holds it now; an index above 3, or a call
    // before a successful parse, throws -52003.
    virtual std::optional<std::uint32_t> getToken(std::int32_t index) = 0;
    // The number of tokens: 4.
    virtual std::int32_t getTokenCount() const = 0;
    virtual std::optional<std::string> getModel() const = 0;
    virtual std::optional<std::string> getBoardType() const = 0;
    virtual std::optional<bool> getDebugSession() const = 0;
    virtual std::optional<std::int32_t> getAutoCloseBehavior() const = 0;
    virtual std::optional<std::int32_t> getPriority() const = 0;
    virtual std::optional<std::uint32_t> getToken0() const = 0;
    virtual std::optional<std::uint32_t> getToken1() const = 0;
    virtual std::optional<std::uint32_t> getToken2() const = 0;
    virtual std::optional<std::uint32_t> getToken3() const = 0;
    virtual std::optional<bool> getExtendedMaximumCurrentRange() const = 0;
    virtual std::optional<std::int32_t> getCoolingMode() const = 0;
    virtual std::optional<std::int32_t> getPXIPowerCapabilities() const = 0;
    virtual std::optional<bool> getSenseLeadErrorDetectionEnabled() const = 0;
};

// The parser's work, over a generic parser that it does not own. Its constructor registers the
// product's thirteen tags with that parser.
class TavrelxDriverSetupParserImpl : public TavrelxDriverSetupParserInterface {
public:
    explicit TavrelxDriverSetupParserImpl(qvkord::DriverSetupParser* parser);
    TavrelxDriverSetupParserImpl(const TavrelxDriverSetupParserImpl&) = delete;
    TavrelxDriverSetupParserImpl& operator=(const TavrelxDriverSetupParserImpl&) = delete;

    bool getLanguage(const char* optionString, std::int32_t& languageCode, std::string& remainder) override;
    void parse(const std::string& text) override;
    bool isParsed() const override { return parsed_; }
    std::optional<std::uint32_t> getToken(std::int32_t index) override;
    std::int32_t getTokenCount() const override { return kTokenCount; }
    std::optional<std::string> getModel() const override { return model_; }
    std::optional<std::string> getBoardType() const override { return boardType_; }
    std::optional<bool> getDebugSession() const override { return debugSession_; }
    std::optional<std::int32_t> getAutoCloseBehavior() const override { return autoCloseBehavior_; }
    std::optional<std::int32_t> getPriority() const override { return priority_; }
    std::optional<std::uint32_t> getToken0() const override { return tokens_[0]; }
    std::optional<std::uint32_t> getToken1() const override { return tokens_[1]; }
    std::optional<std::uint32_t> getToken2() const override { return tokens_[2]; }
    std::optional<std::uint32_t> getToken3() const override { return tokens_[3]; }
    std::optional<bool> getExtendedMaximumCurrentRange() const override { return extendedMaximumCurrentRange_; }
    std::optional<std::int32_t> getCoolingMode() const override { return coolingMode_; }
    std::optional<std::int32_t> getPXIPowerCapabilities() const override { return pxiPowerCapabilities_; }
    std::optional<bool> getSenseLeadErrorDetectionEnabled() const override {
        return senseLeadErrorDetectionEnabled_;
    }

private:
    static constexpr std::int32_t kTokenCount = 4;

    qvkord::DriverSetupParser* parser_;
    std::optional<std::string> model_;
    std::optional<std::string> boardType_;
    std::optional<bool> debugSession_;
    std::optional<std::int32_t> autoCloseBehavior_;
    std::optional<std::int32_t> priority_;
    std::optional<std::uint32_t> tokens_[kTokenCount];
    std::optional<bool> extendedMaximumCurrentRange_;
    std::optional<std::int32_t> coolingMode_;
    std::optional<std::int32_t> pxiPowerCapabilities_;
    std::optional<bool> senseLeadErrorDetectionEnabled_;
    bool parsed_ = false;
};

// The object the session open makes: a generic parser of its own and the work over it.
class TavrelxDriverSetupParser : public TavrelxDriverSetupParserInterface {
public:
    TavrelxDriverSetupParser() : impl_(&parser_) {}
    TavrelxDriverSetupParser(const TavrelxDriverSetupParser&) = delete;
    TavrelxDriverSetupParser& operator=(const TavrelxDriverSetupParser&) = delete;

    bool getLanguage(const char* optionString, std::int32_t& languageCode, std::string& remainder) override {
        return impl_.getLanguage(optionString, languageCode, remainder);
    }
    void parse(const std::string& text) override { impl_.parse(text); }
    bool isParsed() const override { return impl_.isParsed(); }
    std::optional<std::uint32_t> getToken(std::int32_t index) override { return impl_.getToken(index); }
    std::int32_t getTokenCount() const override { return impl_.getTokenCount(); }
    std::optional<std::string> getModel() const override { return impl_.getModel(); }
    std::optional<std::string> getBoardType() const override { return impl_.getBoardType(); }
    std::optional<bool> getDebugSession() const override { return impl_.getDebugSession(); }
    std::optional<std::int32_t> getAutoCloseBehavior() const override { return impl_.getAutoCloseBehavior(); }
    std::optional<std::int32_t> getPriority() const override { return impl_.getPriority(); }
    std::optional<std::uint32_t> getToken0() const override { return impl_.getToken0(); }
    std::optional<std::uint32_t> getToken1() const override { return impl_.getToken1(); }
    std::optional<std::uint32_t> getToken2() const override { return impl_.getToken2(); }
    std::optional<std::uint32_t> getToken3() const override { return impl_.getToken3(); }
    std::optional<bool> getExtendedMaximumCurrentRange() const override {
        return impl_.getExtendedMaximumCurrentRange();
    }
    std::optional<std::int32_t> getCoolingMode() const override { return impl_.getCoolingMode(); }
    std::optional<std::int32_t> getPXIPowerCapabilities() const override { return impl_.getPXIPowerCapabilities(); }
    std::optional<bool> getSenseLeadErrorDetectionEnabled() const override {
        return impl_.getSenseLeadErrorDetectionEnabled();
    }

private:
    qvkord::DriverSetupParser parser_;  // made before, and destroyed after, the work over it
    TavrelxDriverSetupParserImpl impl_;
};

}  // namespace qvtavrelsharedsource
