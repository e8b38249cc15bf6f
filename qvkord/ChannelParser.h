// The channel-string grammar: a user names channels as in "0-3, 5" or "2:0", and the parser turns
// the text into the positions of the named entries of a repeated-capability table, in the order
// written.
//
// Grammar: items separated by ',' with blanks (C isspace) allowed around items and separators; a
// ',' before the end is accepted ("0," reads as "0"), an empty item elsewhere is not. An item is
// a name or a range: two names joined by '-' or ':', which gives every position from the first to
// the second inclusive, upwards or downwards ("3-1" gives 3, 2, 1). A name is a run of ASCII
// letters, digits and the characters "!", "[", "]", "_"; the table resolves it. A position may
// be named only once in a string; repeats are looked for after the whole string was read.
//
// Failures set the status and leave the part of the string that caused them in offendingText():
//   ERR_BAD_CHANNEL_NAME (0xBFFA0054)          malformed item; the item up to the next ',' or end
//   ERR_UNKNOWN_CHANNEL_NAME (0xBFFA0020)      a name the table does not know; the name
//   ERR_DUPLICATE_CHANNEL_STRING (0xBFFA003E)  a position named twice; the table's name of it
//   ERR_OUT_OF_MEMORY (0xBFFA0056)             no memory for a name, a position or the check
// The parser never throws. It belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtpl/Vector.h"
#include "qvkord/RepCapInfo.h"

namespace qvkord {

class ChannelParser {
public:
    // The table is not owned and must outlive the parser.
    explicit ChannelParser(iRepCapInfo* info) noexcept : info_(info) {}
    ChannelParser(const ChannelParser&) = delete;
    ChannelParser& operator=(const ChannelParser&) = delete;
    virtual ~ChannelParser() = default;

    // Parses `channelString` (null, empty or blank: no positions). Does nothing when the status
    // holds an error already. After a failure the positions are not to be used.
    void parse(const char* channelString, qverr::Status& status);

    // The positions of the last parse, in the order written.
    const qvtpl::Vector<std::uint32_t>& indices() const noexcept { return indices_; }
    // What caused the last failure; empty when none.
    const qvtpl::BasicString& offendingText() const noexcept { return offendingText_; }

private:
    class Reader;

    iRepCapInfo* info_;
    qvtpl::Vector<std::uint32_t> indices_;
    qvtpl::BasicString offendingText_;
};

}  // namespace qvkord
