/*
 * Holds a vector of tag rows for DriverSetup settings. addTag and addSessionTags register names,
 * parse fills their values from "tag:value;" text, and the getters read a row through
 * findTagValue, converting its text only at that point. findTagValue refuses every lookup until a
 * parse has succeeded, so the order of calls is: register the tags, parse, then read.
 * extractDriverSetup and extractLanguage work on a whole option string and never touch the table.
 * Every step returns early when the caller's status already holds an error, and all failures are
 * reported through that status.
 */
#include "qvkord/DriverSetupParser.h"

#include <cstring>
#include <limits>

#include "foundation/qvploma/Errors.h"
#include "foundation/qvtxu/CaseFold.h"
#include "qvkord/utilities/parserStringUtils.h"

namespace qvkord {

namespace psu = parserStringUtils;

namespace {

constexpr const char* kSessionTags[] = {"DebugSession", "AutoCloseBehavior", "Priority", "Token0",
                                        "Token1",       "Token2",            "Token3"};

// A null text is read as empty, so parse(nullptr) succeeds with no values.
std::string_view textOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// Tags match without regard to case; every lookup through findTag uses this comparison.
bool sameTag(std::string_view left, const qvtpl::BasicString& right) {
    return qvtxu::compareCaseInsensitive(left.data(), left.data() + left.size(), right.c_str(),
                                         right.c_str() + right.size()) == 0;
}

// Copies at most `limit` characters of `text` to `out`, then a NUL; returns the count copied.
std::size_t copyCut(std::string_view text, char* out, std::size_t limit) {
    // The caller must supply limit + 1 bytes; for "abcdef" with limit 4, out becomes "abcd" plus a
    // NUL and 4 is returned.
    const std::size_t n = text.size() < limit ? text.size() : limit;
    if (n != 0) {
        std::memcpy(out, text.data(), n);
    }
    out[n] = '\0';
    return n;
}

// The DriverSetup value of a trimmed option string; false when it has none.
bool findDriverSetupValue(std::string_view options, std::string_view& value) {
    if (options.empty()) {
        return false;
    }
    // A string with no '=' is itself the DriverSetup text, for example "Model:1; Priority:2" is
    // returned whole.
    if (psu::findChar(options, '=') == psu::kNotFound) {
        value = options;  // the DriverSetup text alone
        return true;
    }
    const std::uint64_t word = psu::findText(options, "DriverSetup");
    if (word == psu::kNotFound) {
        return false;
    }
    const std::uint64_t equals = psu::findChar(options, '=', word);
    if (equals == psu::kNotFound) {
        return false;
    }
    const std::uint64_t comma = psu::findChar(options, ',', equals + 1);
    // The value is taken untrimmed between the '=' and the next ','; for "Simulate=0,
    // DriverSetup=Model:1; X:2, Cache=1" it is "Model:1; X:2".
    value = options.substr(equals + 1, comma == psu::kNotFound ? psu::kNotFound : comma - equals - 1);
    return true;
}

// Whether a word at `at` starts an entry: it is at the start, or the nearest character before it
// that is not a blank is a ';'.
bool startsEntry(std::string_view text, std::uint64_t at) {
    // Blanks before the word are skipped; in "A:1;  Language:en" the word follows "; " and starts
    // an entry, while in "XLanguage" it does not.
    while (at > 0 && text[at - 1] == ' ') {
        --at;
    }
    return at == 0 || text[at - 1] == ';';
}

}  // namespace

// Linear scan that returns the first row whose name matches in any case.
DriverSetupParser::TagEntry* DriverSetupParser::findTag(std::string_view name) {
    for (TagEntry& entry : tags_) {
        if (sameTag(name, entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

void DriverSetupParser::addTag(const char* name, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    if (name == nullptr || *name == '\0') {
        psu::raiseSoftwareFault(status, QVERR_SOURCE_LOCATION());
        return;
    }
    // The name is trimmed before the duplicate check, so " priority " is refused once "Priority"
    // is registered.
    const std::string_view tag = psu::trimmed(name);
    if (findTag(tag) != nullptr) {
        psu::raiseSoftwareFault(status, QVERR_SOURCE_LOCATION());
        return;
    }
    TagEntry entry;
    entry.name.assign(tag.data(), tag.size(), status);
    tags_.pushBack(std::move(entry), status);
}

void DriverSetupParser::addSessionTags(qverr::Status& status) {
    for (const char* tag : kSessionTags) {
        addTag(tag, status);
    }
}

void DriverSetupParser::parse(const char* text, qverr::Status& status) {
    parse(text, true, status);
}

void DriverSetupParser::parse(const char* text, bool strict, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // An empty or all-blank text still sets the parsed flag, so the getters then work and report
    // the tags as not given.
    const std::string_view setup = psu::trimmed(textOf(text));
    if (setup.empty()) {
        parsed_ = true;
        return;
    }
    // A strict parse with no registered tags is treated as misuse (-52003), not as a bad option
    // value.
    if (strict && tags_.empty()) {
        psu::raiseSoftwareFault(status, QVERR_SOURCE_LOCATION());
        return;
    }
    if (psu::findChar(setup, '=') != psu::kNotFound) {
        psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION()).appendElaboration("kVeskSetupContainsEqual");
        return;
    }
    if (psu::findChar(setup, ':') == psu::kNotFound) {
        psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION()).appendElaboration("kVeskSetupNotParsed");
        return;
    }
    std::uint64_t position = 0;
    qvtpl::BasicString tag;
    qvtpl::BasicString value;
    // Each round reads a tag up to ':' and a value up to ';', advancing position; "A:1;B:x:y"
    // gives A with "1" and B with "x:y".
    while (position < setup.size()) {
        const bool tagRead = psu::extractToken(setup, position, setup.size(), ':', tag, status);
        const bool valueRead = psu::extractToken(setup, position, setup.size(), ';', value, status);
        if (status.isError()) {
            return;
        }
        if (!tagRead || !valueRead || tag.empty() || value.empty()) {
            // A tag that the text ends after, with or without its ':'.
            psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
            return;
        }
        TagEntry* entry = findTag(tag.view());
        if (entry == nullptr) {
            if (strict) {
                psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION())
                    .appendStringUsage({"kVeskInvalidTag", tag.c_str()});
                return;
            }
            // swap moves the strings into the new row without copying and leaves tag and value
            // empty for the next round.
            TagEntry added;
            added.name.swap(tag);
            added.value.swap(value);
            tags_.pushBack(std::move(added), status);
        } else if (!entry->value.empty()) {
            psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION())
                .appendStringUsage({"kVeskRepeatedTag", tag.c_str()});
            return;
        } else {
            entry->value.swap(value);
        }
        if (status.isError()) {
            return;
        }
    }
    // The flag is set only when every pair was stored; an early return leaves it as it was.
    parsed_ = true;
}

const DriverSetupParser::TagEntry* DriverSetupParser::findTagValue(const char* tag, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    // Before a successful parse, every tag is treated as unknown.
    const TagEntry* entry = parsed_ ? findTag(psu::trimmed(textOf(tag))) : nullptr;
    if (entry == nullptr) {
        psu::raiseSoftwareFault(status, QVERR_SOURCE_LOCATION());
    }
    return entry;
}

std::int32_t DriverSetupParser::getString(const char* tag, char* buffer, std::int32_t bufferSize, bool& found,
                                          qverr::Status& status) {
    found = false;
    const TagEntry* entry = findTagValue(tag, status);
    // An empty value means not given: found stays false and 0 is returned without an error.
    if (entry == nullptr || entry->value.empty()) {
        return 0;
    }
    const qvtpl::BasicString::size_type length = entry->value.size();
    // A length of INT32_MAX or more could not be returned as length + 1 in an int32.
    if (length >= static_cast<qvtpl::BasicString::size_type>(std::numeric_limits<std::int32_t>::max())) {
        // Its size cannot be told in the result.
        psu::raiseSoftwareFault(status, QVERR_SOURCE_LOCATION());
        return 0;
    }
    found = true;
    // The buffer must also hold the NUL: for the value "abc", size 4 copies 4 bytes and returns 3,
    // while size 3 copies nothing and returns 4.
    if (buffer != nullptr && bufferSize > 0 && static_cast<qvtpl::BasicString::size_type>(bufferSize) > length) {
        std::memcpy(buffer, entry->value.c_str(), static_cast<std::size_t>(length) + 1);
        return static_cast<std::int32_t>(length);
    }
    return static_cast<std::int32_t>(length) + 1;
}

template <typename T, typename Convert>
void DriverSetupParser::getConverted(const char* tag, T& value, bool& found, const char* usage, Convert convert,
                                     qverr::Status& status) {
    // The outputs are reset first, so every early return leaves 0 or false and found false.
    value = T();
    found = false;
    const TagEntry* entry = findTagValue(tag, status);
    if (entry == nullptr || entry->value.empty()) {
        return;
    }
    const T converted = convert(entry->value.view(), status);
    if (status.isError()) {
        // The conversion's own report is replaced by one that names the value.
        status.resetText();
        psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION()).appendStringUsage({usage, entry->value.c_str()});
        return;
    }
    value = converted;
    found = true;
}

void DriverSetupParser::getInt64(const char* tag, std::int64_t& value, bool& found, qverr::Status& status) {
    getConverted(tag, value, found, "kVeskNotInteger", psu::toInt64, status);
}

void DriverSetupParser::getUInt64(const char* tag, std::uint64_t& value, bool& found, qverr::Status& status) {
    getConverted(tag, value, found, "kVeskNotInteger", psu::toUInt64, status);
}

void DriverSetupParser::getInt32(const char* tag, std::int32_t& value, bool& found, qverr::Status& status) {
    getConverted(tag, value, found, "kVeskNotInteger", psu::toInt32, status);
}

void DriverSetupParser::getUInt32(const char* tag, std::uint32_t& value, bool& found, qverr::Status& status) {
    getConverted(tag, value, found, "kVeskNotInteger", psu::toUInt32, status);
}

void DriverSetupParser::getBoolean(const char* tag, bool& value, bool& found, qverr::Status& status) {
    getConverted(tag, value, found, "kVeskNotBoolean", psu::toBoolean, status);
}

void DriverSetupParser::getAutoCloseBehavior(const char* tag, AutoCloseBehavior& value, bool& found,
                                             qverr::Status& status) {
    // Unlike the other getters, this one returns before resetting its outputs when an error is
    // already in the status.
    if (status.isError()) {
        return;
    }
    value = AutoCloseBehavior::SameProcess;
    found = false;
    const TagEntry* entry = findTagValue(tag, status);
    if (entry == nullptr || entry->value.empty()) {
        return;
    }
    static constexpr struct {
        const char* word;
        AutoCloseBehavior behavior;
    } kWords[] = {{"Never", AutoCloseBehavior::Never},
                  {"SameProcess", AutoCloseBehavior::SameProcess},
                  {"AnyProcess", AutoCloseBehavior::AnyProcess}};
    // The value must equal one of the three words in full, in any case; no match leaves
    // SameProcess with found false and raises a bad option value.
    for (const auto& w : kWords) {
        if (psu::equalsNoCase(entry->value.view(), w.word)) {
            value = w.behavior;
            found = true;
            return;
        }
    }
    psu::raiseBadOptionValue(status, QVERR_SOURCE_LOCATION());
}

void DriverSetupParser::extractDriverSetup(const char* optionString, qvtpl::BasicString& output,
                                           qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    std::string_view value;
    // output is written only when a DriverSetup value exists, so otherwise it keeps its contents.
    if (findDriverSetupValue(psu::trimmed(textOf(optionString)), value)) {
        output.assign(value.data(), value.size(), status);
    }
}

void DriverSetupParser::extractLanguage(const char* optionString, char* language, char* remainder,
                                        qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // Only language is required; remainder may be null.
    if (language == nullptr) {
        qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter", QVERR_SOURCE_LOCATION());
        return;
    }
    language[0] = '\0';
    if (optionString == nullptr) {
        if (remainder != nullptr) {
            remainder[0] = '\0';
        }
        return;
    }
    constexpr std::size_t kRemainderLimit = kRemainderBufferSize - 1;
    if (remainder != nullptr) {
        copyCut(optionString, remainder, kRemainderLimit);
    }

    const std::string_view options = psu::trimmed(optionString);
    std::string_view setup;
    // The result is ignored; with no DriverSetup value, setup stays empty and no entry is found.
    findDriverSetupValue(options, setup);
    setup = psu::trimmed(setup);
    const std::uint64_t length = setup.size();
    constexpr std::string_view kLanguage = "Language";

    bool found = false;
    bool wholeValue = false;
    const std::uint64_t begin = psu::findText(setup, kLanguage);
    // Only the first "Language" in the value is tried, so a later genuine entry is missed when the
    // first occurrence does not start an entry.
    if (begin != psu::kNotFound && startsEntry(setup, begin)) {
        std::uint64_t at = begin + kLanguage.size();
        while (at < length && setup[at] == ' ') {
            ++at;
        }
        // After the optional blanks there must be a ':' with at least one character following it.
        if (at < length && setup[at] == ':' && at + 1 < length) {
            const std::uint64_t valueBegin = at + 1;
            std::uint64_t end = psu::findChar(setup, ';', valueBegin);
            if (end == psu::kNotFound) {
                end = length;
            }
            // The value is trimmed and cut to 15 characters to fit the 16-byte buffer.
            copyCut(psu::trimmed(setup.substr(valueBegin, end - valueBegin)), language, kLanguageBufferSize - 1);
            found = true;
            // This checks whether the entry spans the whole value: for "Language:en" begin is 0
            // and end is 11, and 12 >= 11 is true; for "Model:1; Language:en" begin is 9 and end
            // is 20, and 12 < 20 is false.
            wholeValue = end - begin + 1 >= length;
        }
    }
    if (remainder == nullptr) {
        return;
    }

    // The option string without the entry: two pieces of it, joined.
    std::string_view head = options;
    std::string_view tail;
    // For "Simulate=1, DriverSetup=Language:en, Cache=0", head is "Simulate=1, " and tail is "
    // Cache=0".
    if (found && wholeValue) {
        // The whole DriverSetup item goes, with the ',' that ends it.
        std::uint64_t cut = psu::findText(options, "DriverSetup");
        if (cut == psu::kNotFound) {
            cut = 0;
        }
        const std::uint64_t comma = psu::findChar(options, ',', cut);
        head = options.substr(0, cut);
        tail = comma == psu::kNotFound ? std::string_view() : options.substr(comma + 1);
    } else if (found) {
        // Only the entry goes, with the ';' that ends it.
        const std::uint64_t cut = psu::findText(options, kLanguage);
        if (cut != psu::kNotFound) {
            const std::uint64_t semicolon = psu::findChar(options, ';', cut);
            head = options.substr(0, cut);
            tail = semicolon == psu::kNotFound ? std::string_view() : options.substr(semicolon + 1);
        }
    }
    // The second copy's limit shrinks by what the first wrote, so the joined remainder stays
    // within 511 characters plus its NUL.
    const std::size_t written = copyCut(head, remainder, kRemainderLimit);
    copyCut(tail, remainder + written, kRemainderLimit - written);
}

}  // namespace qvkord
