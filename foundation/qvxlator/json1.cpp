/*
 * Builds the plain-text explanation of a status in the json1 layout.
 * translateErrStatusToFormattedText asks the Session for the static description of the code and,
 * when a translator is named, for the dynamic description of the elaboration. It lays their
 * sections out into one block with a SectionFormat and an item table, lets the NestedFormatter
 * indent the block, appends it, and then recurses into each object under "nested_error" one level
 * deeper. formatDynamicReportItems walks one report-item array and picks each item's ItemFormat by
 * its "type". Texts from translators are released with std::free once the block is built.
 */
#include "foundation/qvxlator/json1.h"

#include <cstdlib>
#include <cstring>

#include "foundation/qverr/json/Reader.h"
#include "foundation/qvploma/Errors.h"

namespace qvxlator::json1 {

namespace json = qverr::json;

namespace {

// Stands for "no translator named". An elaboration without a usable "translator" string is
// explained by the built-in translator, and this name also decides that no dynamic description is
// asked for.
constexpr const char* kNoTranslator = kDefaultXlatorName;
// Nested errors always get the static and dynamic sections and keep recursing, whatever the caller
// asked for; only kDebug is carried over from the parent's flags.
constexpr std::uint32_t kNestedFlagsWithDebug = kStatic | kDynamic | kDebug | kNested;  // 15
constexpr std::uint32_t kNestedFlags = kStatic | kDynamic | kNested;                    // 11
constexpr const char* kIndent = "   ";

// Every text is empty: an elaboration item renders as its value bytes alone, and array elements
// are joined with nothing between them.
const ItemFormat kElaborationItem = {"", "", "", "", "", "", "", "", ""};
// Puts an item on its own line as key: value. For example, {"key":"file","value":["a","b"]}
// renders as "\nfile: a, b".
const ItemFormat kDefaultItem = {"\n", "", "", ": ", "", "", "", "", ", "};

// Frees what a translator allocated.
struct FreeText {
    // Owns a text returned by Session::getStaticDesc or getDynamicDesc. Those pass reallocateText,
    // which allocates with realloc, so std::free releases the text on every return path, errors
    // included.
    char* text = nullptr;
    ~FreeText() { std::free(text); }
};

// A null text appends nothing, so absent prefixes, suffixes and descriptions need no checks at the
// call sites.
void appendText(qvtpl::BasicString& out, const char* text, qverr::Status& status) {
    if (text != nullptr) {
        out.append(text, status);
    }
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// Strips CR and LF from the end first, then from the start; a text made only of line breaks
// becomes empty.
void trimLineBreaks(qvtpl::BasicString& text) noexcept {
    qvtpl::BasicString::size_type end = text.size();
    while (end > 0 && isLineBreak(text[end - 1])) {
        --end;
    }
    text.erase(end, text.size() - end);
    qvtpl::BasicString::size_type start = 0;
    while (start < text.size() && isLineBreak(text[start])) {
        ++start;
    }
    text.erase(0, start);
}

// Appends the escaped JSON string text (`length` bytes at p) decoded.
void appendUnescaped(qvtpl::BasicString& out, const char* p, std::uint64_t length, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // Decodes in place into the tail of out: the tail is sized to the escaped length and
    // zero-filled, then cut back to the decoded length.
    const qvtpl::BasicString::size_type start = out.size();
    out.resize(start + length, '\0', status);  // decoding never lengthens the text
    if (status.isError()) {
        return;
    }
    // When no end is returned, strlen over the zero-filled tail measures the decoded bytes, so the
    // resize fill must stay '\0'.
    char* end = json::unescapeString(p, length, out.data() + start);
    // A bad escape or a decoded NUL ends the text where decoding stopped.
    const qvtpl::BasicString::size_type used =
        end != nullptr ? static_cast<qvtpl::BasicString::size_type>(end - (out.data() + start))
                       : std::strlen(out.data() + start);
    // Drops the unused zero bytes. For example, the 4 escaped bytes a\nb decode to 3 (a, line
    // feed, b), so one byte is erased.
    out.erase(start + used, out.size() - start - used);
}

void raiseInvalid(qverr::Status& status, const qverr::SourceLocation& location, const char* function,
                  const char* text, const char* extraKey, const char* extraValue, const char* intKey,
                  std::int32_t intValue) {
    // Debug details go in only when raise set this error.
    if (!qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter", location)) {
        return;
    }
    qverr::JsonWriter writer = status.rootWriter().enterObject("qvxlator_debug").writeString(function, text);
    // extraKey and intKey are optional; a null key leaves that field out.
    if (extraKey != nullptr) {
        writer.writeString(extraKey, extraValue);
    }
    if (intKey != nullptr) {
        writer.writeInt(intKey, intValue);
    }
}

// Scans the table in order for the element's "type" string, compared byte for byte as written,
// with escapes not decoded. An element without a string type, or with a type the table does not
// name, gets the end entry's format. With kRawTextItems, type "elaboration" picks kElaborationItem
// and any other type picks kDefaultItem.
const ItemFormat& formatOf(const ItemFormatEntry* table, const char* element) {
    const ItemFormatEntry* entry = table;
    json::ValueInfo type;
    const char* typeAt = json::findKey(element, "type");
    const bool named = typeAt != nullptr && json::readValue(typeAt, &type) != nullptr && type.type == json::kTypeString;
    for (; entry->typeName != nullptr; ++entry) {
        if (named && std::strlen(entry->typeName) == type.length &&
            std::memcmp(entry->typeName, type.position, static_cast<std::size_t>(type.length)) == 0) {
            return *entry->format;
        }
    }
    return *entry->format;  // the end entry: the default
}

// Appends one value, which must be a string.
void renderValue(const ItemFormat& format, const json::ValueInfo& value, qvtpl::BasicString& out,
                 qverr::Status& status) {
    // Values that are not strings (numbers, objects, null) are rejected rather than printed.
    if (value.type != json::kTypeString) {
        raiseInvalid(status, QVERR_SOURCE_LOCATION(), "formatDynamicReportItems",
                     "json1 dynamic object invalid. value can only be string", nullptr, nullptr, "value type",
                     static_cast<std::int32_t>(value.type));
        return;
    }
    appendText(out, format.stringPrefix, status);
    appendUnescaped(out, value.position, value.length, status);
    appendText(out, format.stringSuffix, status);
}

// The name of the translator that explains an elaboration: its top-level "translator" string as
// written, or the built-in translator.
void translatorName(const char* elaboration, qvtpl::BasicString& name, qverr::Status& status) {
    // A null elaboration, a missing or non-string "translator", or an empty one all fall back to
    // kNoTranslator. Unlike translatorNameOf in qvxlator.cpp, this never fails for want of a name.
    const char* at = elaboration != nullptr ? json::findKey(elaboration, "translator") : nullptr;
    json::ValueInfo info;
    if (at != nullptr && json::readValue(json::skipWhiteSpace(at), &info) != nullptr &&
        info.type == json::kTypeString && info.length != 0) {
        name.assign(info.position, info.length, status);
    } else {
        name.assign(kNoTranslator, status);
    }
}

void translateNestedObject(Session* session, const SectionFormat& sections, const ItemFormatEntry* itemTable,
                           const NestedFormatter& formatter, std::uint32_t depth, const char* object,
                           std::uint64_t length, std::uint32_t language, std::uint32_t flags,
                           qvtpl::BasicString& out, qverr::Status& status) {
    // The object's bytes sit inside the parent's text with no terminator after them, so they are
    // copied to get a NUL-terminated string. In that copy, findKey and the translator see only
    // this error.
    qvtpl::BasicString copy;
    copy.assign(object, length, status);
    if (status.isError()) {
        return;
    }
    // The nested error's code comes from its own "code" member.
    const std::int32_t code = json::readInt(json::findKey(copy.c_str(), "code"));
    translateErrStatusToFormattedText(session, sections, itemTable, formatter, depth, code, copy.c_str(), language,
                                      flags, out, status);
}

}  // namespace

const SectionFormat kRawTextSections = {nullptr, "\n", nullptr, "\n", nullptr, nullptr};
const ItemFormatEntry kRawTextItems[] = {
    {"elaboration", &kElaborationItem},
    {nullptr, &kDefaultItem},
};

void RawTextFormatter::format(std::uint32_t depth, qvtpl::BasicString& text, qverr::Status& status) const {
    if (status.isError()) {
        return;
    }
    trimLineBreaks(text);
    // For example, at depth 2 the indent is six spaces, so "a\nb" becomes "      a\n      b". It
    // then gets "\n\n", which separates consecutive blocks by one empty line.
    if (depth > 0) {
        qvtpl::BasicString indent;
        for (std::uint32_t i = 0; i < depth; ++i) {
            indent.append(kIndent, status);
        }
        qvtpl::BasicString indented;
        // The reserve covers only the first line's indent; later lines grow the string as pushBack
        // needs.
        indented.reserve(text.size() + indent.size(), status);
        indented.append(indent.c_str(), status);
        // Stops at the first failed append, and the status check below then leaves text unchanged.
        for (qvtpl::BasicString::size_type i = 0; i < text.size() && !status.isError(); ++i) {
            indented.pushBack(text[i], status);
            if (text[i] == '\n') {
                indented.append(indent.c_str(), status);
            }
        }
        if (status.isError()) {
            return;
        }
        text.swap(indented);
    }
    text.append("\n\n", status);
}

void formatDynamicReportItems(const ItemFormatEntry* itemTable, const char* items, qvtpl::BasicString& out,
                              qverr::Status& status) {
    // A null input, a non-array or an empty array renders nothing and is no error.
    if (status.isError() || items == nullptr) {
        return;
    }
    const char* p = json::skipWhiteSpace(items);
    if (*p != '[') {
        return;
    }
    p = json::skipWhiteSpace(p + 1);
    if (*p == ']') {
        return;
    }
    // Items are rendered into a local string so that out gains nothing if any item fails.
    qvtpl::BasicString text;
    for (;;) {
        p = json::skipWhiteSpace(p);
        json::ValueInfo element;
        const char* after = json::readValue(p, &element);
        if (after == nullptr || element.type != json::kTypeObject) {
            raiseInvalid(status, QVERR_SOURCE_LOCATION(), "formatDynamicReportItems",
                         "json1 dynamic object invalid. each array item must be an object", "json1DynamicObjectBegin",
                         items, nullptr, 0);
            return;
        }
        const ItemFormat& format = formatOf(itemTable, p);
        appendText(text, format.itemPrefix, status);

        json::ValueInfo key;
        const char* keyAt = json::findKey(p, "key");
        // A key is written only when it is a non-empty string; otherwise the item shows its value
        // without key decoration.
        if (keyAt != nullptr && json::readValue(keyAt, &key) != nullptr && key.type == json::kTypeString &&
            key.length != 0) {
            appendText(text, format.keyPrefix, status);
            appendUnescaped(text, key.position, key.length, status);
            appendText(text, format.keySuffix, status);
        }

        // An item with no "value" still writes its item prefix and suffix.
        if (const char* valueAt = json::findKey(p, "value")) {
            json::ValueInfo value;
            if (json::readValue(valueAt, &value) == nullptr) {
                if (qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter",
                                 QVERR_SOURCE_LOCATION())) {
                    status.rootWriter()
                        .enterObject("qvxlator_debug")
                        .writeString("formatDynamicReportItems",
                                     "json1 dynamic object invalid. something's wrong with value item")
                        .writeString("json1DynamicObjectBegin", items)
                        .writeString("value", valueAt);
                }
                return;
            }
            appendText(text, format.valuePrefix, status);
            if (value.type == json::kTypeArray) {
                bool first = true;
                // Each array element gets the same string decoration, with the separator before
                // all but the first. The loop ends at the array's end or on the first error.
                for (const char* e = json::firstArrayElement(valueAt); e != nullptr && !status.isError();) {
                    json::ValueInfo item;
                    const char* next = json::readValue(e, &item);
                    if (!first) {
                        appendText(text, format.separator, status);
                    }
                    first = false;
                    renderValue(format, item, text, status);
                    e = next != nullptr ? json::nextArrayElement(next) : nullptr;
                }
            } else {
                renderValue(format, value, text, status);
            }
            if (status.isError()) {
                return;
            }
            appendText(text, format.valueSuffix, status);
        }
        appendText(text, format.itemSuffix, status);
        if (status.isError()) {
            return;
        }
        // Anything other than a comma after an element ends the array.
        p = json::skipWhiteSpace(after);
        if (*p != ',') {
            break;
        }
        ++p;
    }
    // out is touched only here, once every item has rendered.
    out.append(text.c_str(), text.c_str() + text.size(), status);
}

void translateErrStatusToFormattedText(Session* session, const SectionFormat& sections,
                                       const ItemFormatEntry* itemTable, const NestedFormatter& formatter,
                                       std::uint32_t depth, std::int32_t code, const char* elaboration,
                                       std::uint32_t language, std::uint32_t flags, qvtpl::BasicString& out,
                                       qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString name;
    translatorName(elaboration, name, status);
    if (status.isError()) {
        return;
    }
    // Both texts are freed when this call returns, after the block has been formatted and
    // appended.
    FreeText staticText;
    FreeText dynamicText;
    if ((flags & kStatic) != 0) {
        staticText.text = session->getStaticDesc(code, name.c_str(), language, status);
    }
    // The built-in translator has no dynamic description, so for kNoTranslator the dynamic and
    // debug sections are left out without asking the session.
    if ((flags & (kDynamic | kDebug)) != 0 && std::strcmp(name.c_str(), kNoTranslator) != 0) {
        dynamicText.text = session->getDynamicDesc(elaboration, language, status);
    }

    qvtpl::BasicString block;
    // Each section is written only when its flag is set and its text came back; a null text leaves
    // that section out.
    if ((flags & kStatic) != 0 && staticText.text != nullptr) {
        appendText(block, sections.staticPrefix, status);
        appendText(block, staticText.text, status);
        appendText(block, sections.staticSuffix, status);
    }
    if ((flags & kDynamic) != 0 && dynamicText.text != nullptr) {
        appendText(block, sections.dynamicPrefix, status);
        // The dynamic text is a JSON document whose "dynamic" and "debug" members hold the
        // report-item arrays.
        formatDynamicReportItems(itemTable, json::findKey(dynamicText.text, "dynamic"), block, status);
        appendText(block, sections.dynamicSuffix, status);
    }
    if ((flags & kDebug) != 0 && dynamicText.text != nullptr) {
        appendText(block, sections.debugPrefix, status);
        formatDynamicReportItems(itemTable, json::findKey(dynamicText.text, "debug"), block, status);
        appendText(block, sections.debugSuffix, status);
    }
    // The formatter runs on the finished block, so indentation applies to all of its sections at
    // once.
    formatter.format(depth, block, status);
    if (status.isError()) {
        return;  // the block that failed is not appended
    }
    out.append(block.c_str(), block.c_str() + block.size(), status);

    // Nested errors follow their parent's block, each one level deeper, which gives depth-first
    // order.
    if (status.isError() || (flags & kNested) == 0 || elaboration == nullptr) {
        return;
    }
    const char* nested = json::findKey(elaboration, "nested_error");
    if (nested == nullptr) {
        return;
    }
    nested = json::skipWhiteSpace(nested);
    json::ValueInfo value;
    json::readValue(nested, &value);
    const std::uint32_t nestedFlags = (flags & kDebug) != 0 ? kNestedFlagsWithDebug : kNestedFlags;
    // A single object is one nested error; an array holds several, each of which must be an
    // object.
    if (value.type == json::kTypeObject) {
        translateNestedObject(session, sections, itemTable, formatter, depth + 1, value.position, value.length,
                              language, nestedFlags, out, status);
        return;
    }
    if (value.type == json::kTypeArray) {
        for (const char* e = json::firstArrayElement(nested); e != nullptr && !status.isError();) {
            json::ValueInfo element;
            const char* next = json::readValue(e, &element);
            if (element.type != json::kTypeObject) {
                raiseInvalid(status, QVERR_SOURCE_LOCATION(), "translateErrStatusToFormattedText",
                             "nested_error contains invalid json type on one of the element", "json", elaboration,
                             "invalid json_type", static_cast<std::int32_t>(element.type));
                return;
            }
            translateNestedObject(session, sections, itemTable, formatter, depth + 1, element.position,
                                  element.length, language, nestedFlags, out, status);
            e = next != nullptr ? json::nextArrayElement(next) : nullptr;
        }
        return;
    }
    // Any other type under "nested_error", such as a string, number or null, is rejected.
    raiseInvalid(status, QVERR_SOURCE_LOCATION(), "translateErrStatusToFormattedText",
                 "nested_error contains invalid json type", "json", elaboration, "jsonz_type",
                 static_cast<std::int32_t>(value.type));
}

void translateErrStatusToRawText(Session* session, const qverr::Status& statusIn, std::uint32_t language,
                                 std::uint32_t flags, qvtpl::BasicString& out, qverr::Status& status) {
    // A status holding 0 has nothing to explain.
    if (statusIn.code() == 0 || status.isError()) {
        return;
    }
    RawTextFormatter formatter;
    translateErrStatusToFormattedText(session, kRawTextSections, kRawTextItems, formatter, 0, statusIn.code(),
                                      statusIn.text(), language, flags, out, status);
    // Trims the whole of out, including any text it held before this call; this removes the last
    // block's "\n\n".
    trimLineBreaks(out);
}

}  // namespace qvxlator::json1
