#include "qvkord/ChannelParser.h"

#include <cstring>
#include <string_view>

#include "krivi/iviwrapper/ivi.h"

namespace qvkord {
namespace {

constexpr std::size_t kEnd = std::string_view::npos;

// The C locale's isspace, whatever locale the process runs in.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '[' ||
           c == ']' || c == '_';
}

}  // namespace

// One parse: the text, the read position and the parser's results.
class ChannelParser::Reader {
public:
    Reader(ChannelParser& parser, std::string_view text, qverr::Status& status)
        : parser_(parser), text_(text), status_(status) {}

    // Reads every item; false after a failure.
    bool readItems() {
        skipBlanks();
        while (at_ < text_.size()) {
            const std::size_t itemStart = at_;
            if (!readItem()) {
                return false;
            }
            skipBlanks();
            if (at_ == text_.size()) {
                break;
            }
            if (text_[at_] != ',') {
                return failFromTo(ivierrors::ERR_BAD_CHANNEL_NAME, "ivierrors::ERR_BAD_CHANNEL_NAME", itemStart);
            }
            ++at_;
            skipBlanks();  // a ',' followed only by blanks ends the string
        }
        return true;
    }

    // Fails with the first position that occurs twice.
    bool checkDuplicates() {
        const qvtpl::Vector<std::uint32_t>& positions = parser_.indices_;
        if (positions.empty()) {
            return true;
        }
        // One flag per table entry (and per position, should the table count fewer).
        std::uint64_t flagCount = 0;
        const std::int32_t count = parser_.info_->getCount();
        if (count > 0) {
            flagCount = static_cast<std::uint64_t>(count);
        }
        for (std::uint32_t p : positions) {
            if (p >= flagCount) {
                flagCount = std::uint64_t{p} + 1;
            }
        }
        qvtpl::Vector<std::uint8_t> seen;
        seen.resize(flagCount, status_);
        if (status_.isError()) {
            return outOfMemory();
        }
        for (std::uint32_t p : positions) {
            if (seen[p] != 0) {
                const char* name = parser_.info_->getName(p);
                return fail(ivierrors::ERR_DUPLICATE_CHANNEL_STRING, "ivierrors::ERR_DUPLICATE_CHANNEL_STRING",
                            name != nullptr ? std::string_view(name) : std::string_view());
            }
            seen[p] = 1;
        }
        return true;
    }

private:
    void skipBlanks() {
        while (at_ < text_.size() && isBlank(text_[at_])) {
            ++at_;
        }
    }

    // A name or a range, starting at the item's first character.
    bool readItem() {
        const std::size_t itemStart = at_;
        if (!isNameCharacter(text_[at_])) {
            return failFromTo(ivierrors::ERR_BAD_CHANNEL_NAME, "ivierrors::ERR_BAD_CHANNEL_NAME", itemStart);
        }
        std::int32_t first = 0;
        if (!readName(first)) {
            return false;
        }
        skipBlanks();
        if (at_ == text_.size() || (text_[at_] != '-' && text_[at_] != ':')) {
            return append(static_cast<std::uint32_t>(first));
        }
        ++at_;
        skipBlanks();
        if (at_ == text_.size() || !isNameCharacter(text_[at_])) {
            return failFromTo(ivierrors::ERR_BAD_CHANNEL_NAME, "ivierrors::ERR_BAD_CHANNEL_NAME", itemStart);
        }
        std::int32_t last = 0;
        if (!readName(last)) {
            return false;
        }
        const std::uint32_t from = static_cast<std::uint32_t>(first);
        const std::uint32_t to = static_cast<std::uint32_t>(last);
        for (std::uint32_t p = from;; p = from <= to ? p + 1 : p - 1) {
            if (!append(p)) {
                return false;
            }
            if (p == to) {
                return true;
            }
        }
    }

    // The longest run of name characters at the read position, resolved by the table.
    bool readName(std::int32_t& position) {
        const std::size_t start = at_;
        while (at_ < text_.size() && isNameCharacter(text_[at_])) {
            ++at_;
        }
        const std::string_view name = text_.substr(start, at_ - start);
        qvtpl::BasicString copy;
        copy.assign(name.data(), name.size(), status_);
        if (status_.isError()) {
            return outOfMemory();
        }
        position = parser_.info_->getIndex(copy.c_str());
        if (position < 0) {
            return fail(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, "ivierrors::ERR_UNKNOWN_CHANNEL_NAME", name);
        }
        return true;
    }

    bool append(std::uint32_t position) {
        parser_.indices_.pushBack(position, status_);
        return status_.isError() ? outOfMemory() : true;
    }

    // Fails with the text from `start` up to the next ',' (or the end), the read position there.
    bool failFromTo(std::int32_t code, const char* errorConstant, std::size_t start) {
        const std::size_t comma = text_.find(',', at_);
        at_ = comma == kEnd ? text_.size() : comma;
        return fail(code, errorConstant, text_.substr(start, at_ - start));
    }

    // Keeps the offending text, then sets the code; when the text itself cannot be kept, the
    // allocator's memory-full status stays instead.
    bool fail(std::int32_t code, const char* errorConstant, std::string_view offending) {
        parser_.offendingText_.assign(offending.data(), offending.size(), status_);
        if (!status_.isError()) {
            qverr::raise(status_, code, errorConstant, QVERR_SOURCE_LOCATION());
        }
        return false;
    }

    // Memory ran out for a name, a position or the duplicate check.
    bool outOfMemory() {
        status_.resetText();
        qverr::raise(status_, ivierrors::ERR_OUT_OF_MEMORY, "ivierrors::ERR_OUT_OF_MEMORY", QVERR_SOURCE_LOCATION());
        return false;
    }

    ChannelParser& parser_;
    std::string_view text_;
    qverr::Status& status_;
    std::size_t at_ = 0;
};

void ChannelParser::parse(const char* channelString, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    indices_.clear();
    offendingText_.clear();
    if (channelString == nullptr) {
        return;
    }
    Reader reader(*this, channelString, status);
    if (reader.readItems()) {
        reader.checkDuplicates();
    }
}

}  // namespace qvkord
