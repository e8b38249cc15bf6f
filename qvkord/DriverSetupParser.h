// The DriverSetup option of a session open: a list of pairs tag:value separated by ';' (for
// example "Model:4163; Priority:2; DebugSession:true").
//
// DriverSetupParser keeps a table of registered tags, parses a DriverSetup text into it and hands
// the values out as strings, integers, booleans or an auto-close behaviour. Values stay text until
// they are read, so a badly typed value fails at the read, not at the parse. It also cuts the
// DriverSetup value out of a whole option string and takes a "Language" entry out of it.
//
// The accepted text: surrounding blanks are ignored and an empty text gives no values; otherwise
// it holds no '=' and at least one ':', and is a sequence of pairs, each a tag, ':', a value, then
// ';' or the end (a final ';' is allowed). The tag runs to the next ':' and the value to the next
// ';', so a value may hold ':'. Both are trimmed and must not be empty. Tags are the registered
// names in any case (Unicode case folding); a strict parse refuses others, a lenient one appends
// them. No tag may be given twice, also not across two parses of one parser: values are never
// cleared, so a product parser is made anew for each session open.
//
// Failures are reported in the caller's qverr::Status (merge rule); nothing here throws. The
// codes: ERR_BAD_OPTION_VALUE (0xBFFA004C) for malformed texts and values, -52003 for misuse
// (a tag registered twice, a getter before a successful parse or for an unregistered tag),
// -52000 when memory runs out. A parser belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtpl/Vector.h"
#include "qvkord/AutoCloseBehavior.h"

namespace qvkord {

class DriverSetupParserInterface {
public:
    // The caller buffers of extractLanguage().
    static constexpr std::size_t kLanguageBufferSize = 16;
    static constexpr std::size_t kRemainderBufferSize = 512;

    virtual ~DriverSetupParserInterface() = default;

    // Registers a tag (trimmed) with no value. An empty name, or one equal to a registered name,
    // is refused with -52003.
    virtual void addTag(const char* name, qverr::Status& status) = 0;

    // The strict parse of a DriverSetup text (null reads as empty).
    virtual void parse(const char* text, qverr::Status& status) = 0;

    // The value of `tag`: with a buffer larger than its length, copies it with a NUL and returns
    // the length; with a smaller one copies nothing and returns the length + 1 (ask first with
    // a null buffer and size 0). A tag with no value gives found false and 0.
    virtual std::int32_t getString(const char* tag, char* buffer, std::int32_t bufferSize, bool& found,
                                   qverr::Status& status) = 0;

    // The value of `tag` as a number or a boolean. The outputs start as 0 / false; a tag with no
    // value leaves them so; a value that does not convert is ERR_BAD_OPTION_VALUE with the usage
    // item "kVeskNotInteger" (or "kVeskNotBoolean") naming the value.
    virtual void getInt64(const char* tag, std::int64_t& value, bool& found, qverr::Status& status) = 0;
    virtual void getUInt64(const char* tag, std::uint64_t& value, bool& found, qverr::Status& status) = 0;
    virtual void getInt32(const char* tag, std::int32_t& value, bool& found, qverr::Status& status) = 0;
    virtual void getUInt32(const char* tag, std::uint32_t& value, bool& found, qverr::Status& status) = 0;
    virtual void getBoolean(const char* tag, bool& value, bool& found, qverr::Status& status) = 0;

    // The value of `tag` as "Never", "SameProcess" or "AnyProcess" in any case. The value starts as
    // SameProcess; another word is ERR_BAD_OPTION_VALUE and leaves it so. With an error already in
    // the status nothing is written.
    virtual void getAutoCloseBehavior(const char* tag, AutoCloseBehavior& value, bool& found,
                                      qverr::Status& status) = 0;

    // Takes the "Language" entry out of the DriverSetup value of `optionString`. `language`
    // (kLanguageBufferSize bytes) receives its value, at most 15 characters (empty when there is
    // no entry); `remainder` (kRemainderBufferSize bytes, may be null) the option string without
    // the entry, at most 511 characters. The entry counts only as the first "Language" of the
    // value, at its start or after a ';' (blanks allowed between), followed by ':' and a value.
    virtual void extractLanguage(const char* optionString, char* language, char* remainder,
                                 qverr::Status& status) = 0;

    // The DriverSetup value of an option string into `output`: the text after the first
    // "DriverSetup" and its '=', up to the next ','; the whole string when it holds no '=' at
    // all. Left unchanged when there is none.
    virtual void extractDriverSetup(const char* optionString, qvtpl::BasicString& output,
                                    qverr::Status& status) = 0;
};

class DriverSetupParser : public DriverSetupParserInterface {
public:
    DriverSetupParser() noexcept = default;
    DriverSetupParser(const DriverSetupParser&) = delete;
    DriverSetupParser& operator=(const DriverSetupParser&) = delete;
    ~DriverSetupParser() override = default;

    void addTag(const char* name, qverr::Status& status) override;
    void parse(const char* text, qverr::Status& status) override;
    std::int32_t getString(const char* tag, char* buffer, std::int32_t bufferSize, bool& found,
                           qverr::Status& status) override;
    void getInt64(const char* tag, std::int64_t& value, bool& found, qverr::Status& status) override;
    void getUInt64(const char* tag, std::uint64_t& value, bool& found, qverr::Status& status) override;
    void getInt32(const char* tag, std::int32_t& value, bool& found, qverr::Status& status) override;
    void getUInt32(const char* tag, std::uint32_t& value, bool& found, qverr::Status& status) override;
    void getBoolean(const char* tag, bool& value, bool& found, qverr::Status& status) override;
    void getAutoCloseBehavior(const char* tag, AutoCloseBehavior& value, bool& found,
                              qverr::Status& status) override;
    void extractLanguage(const char* optionString, char* language, char* remainder,
                         qverr::Status& status) override;
    void extractDriverSetup(const char* optionString, qvtpl::BasicString& output,
                            qverr::Status& status) override;

    // Parses a DriverSetup text into the table. Strict: every tag must be registered (and a
    // table without tags is -52003); lenient: an unregistered tag is appended with its value.
    // Success sets the parsed flag; a failure keeps the values stored by earlier pairs and the
    // flag as it was.
    virtual void parse(const char* text, bool strict, qverr::Status& status);

    // Registers "DebugSession", "AutoCloseBehavior", "Priority", "Token0" ... "Token3".
    void addSessionTags(qverr::Status& status);

private:
    struct TagEntry {
        qvtpl::BasicString name;
        qvtpl::BasicString value;  // empty: not given
    };

    // The row of a registered tag; null when there is none.
    TagEntry* findTag(std::string_view name);
    // The row of `tag` for a getter: null with -52003 before the first successful parse or for a
    // name that is not in the table.
    const TagEntry* findTagValue(const char* tag, qverr::Status& status);
    // Reads `tag` with `convert`; a failed conversion becomes ERR_BAD_OPTION_VALUE with a usage
    // item `usage` naming the value.
    template <typename T, typename Convert>
    void getConverted(const char* tag, T& value, bool& found, const char* usage, Convert convert,
                      qverr::Status& status);

    qvtpl::Vector<TagEntry> tags_;
    bool parsed_ = false;
};

}  // namespace qvkord
