// The "json1" text builder: lays out a status as plain text from its translators' descriptions:
// the static description of its code, the dynamic report items of its elaboration ("dynamic"
// and "debug" arrays of {"type","key","value"} items, as translators return them), and the same
// for each nested error the elaboration names under "nested_error", depth first.
//
// Every function that takes a status does nothing when it already holds an error and sets an
// error only into a good status; the text of a block that failed is not appended.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvxlator/qvxlator.h"

namespace qvxlator::json1 {

// Flags of a translation.
inline constexpr std::uint32_t kStatic = 0x1;    // the static description of the code
inline constexpr std::uint32_t kDynamic = 0x2;   // the "dynamic" report items
inline constexpr std::uint32_t kDebug = 0x4;     // the "debug" report items
inline constexpr std::uint32_t kNested = 0x8;    // the nested errors too

// Texts written before and after the sections of one status block; null writes nothing.
struct SectionFormat {
    const char* staticPrefix;
    const char* staticSuffix;
    const char* dynamicPrefix;
    const char* dynamicSuffix;
    const char* debugPrefix;
    const char* debugSuffix;
};

// Texts that decorate one report item; null writes nothing. The separator goes between the
// elements of an array value.
struct ItemFormat {
    const char* itemPrefix;
    const char* itemSuffix;
    const char* keyPrefix;
    const char* keySuffix;
    const char* valuePrefix;
    const char* valueSuffix;
    const char* stringPrefix;
    const char* stringSuffix;
    const char* separator;
};

// An item-format table is an array of entries ended by one whose type name is null; that last
// entry's format is the default for every type the table does not name.
struct ItemFormatEntry {
    const char* typeName;
    const ItemFormat* format;
};

// Lays out one finished status block at its nesting depth.
class NestedFormatter {
public:
    virtual ~NestedFormatter() = default;
    virtual void format(std::uint32_t depth, qvtpl::BasicString& text, qverr::Status& status) const = 0;
};

// Trims line breaks at both ends, indents every line by three spaces per nesting level and ends
// the block with an empty line.
class RawTextFormatter final : public NestedFormatter {
public:
    void format(std::uint32_t depth, qvtpl::BasicString& text, qverr::Status& status) const override;
};

// The raw-text layout: each static and dynamic section ends with a line feed; a report item is
// a line feed followed by "key: value" (array values joined by ", "), except an item of type
// "elaboration", which is its value alone.
extern const SectionFormat kRawTextSections;
extern const ItemFormatEntry kRawTextItems[];

// Appends the raw text of `statusIn` (flags kStatic, kDynamic, kDebug, kNested) to `out`, then
// removes the line breaks at both ends of `out`. Nothing when `statusIn` holds 0.
void translateErrStatusToRawText(Session* session, const qverr::Status& statusIn, std::uint32_t language,
                                 std::uint32_t flags, qvtpl::BasicString& out, qverr::Status& status);

// Builds the block of one status (`code` and its `elaboration`, which may be null) and, with
// kNested, the blocks of its nested errors, appending them to `out` in depth-first order.
void translateErrStatusToFormattedText(Session* session, const SectionFormat& sections,
                                       const ItemFormatEntry* itemTable, const NestedFormatter& formatter,
                                       std::uint32_t depth, std::int32_t code, const char* elaboration,
                                       std::uint32_t language, std::uint32_t flags, qvtpl::BasicString& out,
                                       qverr::Status& status);

// Renders the JSON array of report items at `items`; appends to `out` only when the whole array
// was rendered. -52005 for an element that is no object, a value that cannot be read, or a
// value (or array element) that is no string.
void formatDynamicReportItems(const ItemFormatEntry* itemTable, const char* items, qvtpl::BasicString& out,
                              qverr::Status& status);

}  // namespace qvxlator::json1
