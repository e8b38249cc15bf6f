/*
 * Turns a channel string into channel numbers. parse hands the text to the inner parser and
 * rethrows its failure with the inner code. The inner parser yields positions in the
 * repeated-capability table, and channelAt maps each position through the copied channel table.
 * getChannelIndices and getChannelIndex build on these two steps, and getChannelMask builds on
 * getChannelIndices.
 */
#include "qvtavrelSharedSource/channelParser/ChannelParser.h"

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

namespace qvtavrelsharedsource {

void ChannelParser::parse(const char* channelString) {
    qverr::Status inner;
    parser_.parse(channelString, inner);
    if (!inner.isError()) {
        return;
    }
    // Only the inner code goes on; the text that caused it becomes the usage item.
    qverr::Status status;
    qverr::raiseWithOrderedData(status, inner.code(), "status.getCode()", QVERR_SOURCE_LOCATION())
        .appendStringUsage({qverr::kUsageTypeChannelName, parser_.offendingText().c_str()});
    status.throwIfError();
}

// Any position at or past the end of the table throws a software fault instead of reading outside
// the vector.
std::uint16_t ChannelParser::channelAt(std::uint32_t position) const {
    if (position >= channelTable_.size()) {
        // The channel table is shorter than the repeated-capability table it was made for.
        qverr::throwError(qvploma::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                          QVERR_SOURCE_LOCATION());
    }
    return channelTable_[position];
}

void ChannelParser::getChannelIndices(const char* channelString, bool allowEmpty, std::vector<std::uint16_t>& list) {
    // The list is cleared first. A parse failure therefore leaves it empty, while a channelAt
    // failure mid-loop leaves the channels already pushed.
    list.clear();
    parse(channelString);
    const qvtpl::Vector<std::uint32_t>& positions = parser_.indices();
    if (positions.empty()) {
        if (allowEmpty) {
            // Example: with table {0,1,2,3}, an empty string and allowEmpty set give {0,1,2,3}.
            list = channelTable_;
        }
        return;
    }
    list.reserve(static_cast<std::size_t>(positions.size()));
    // Example: with table {0,1,2,3}, positions {2,0} give {2,0}; the order written is kept.
    for (std::uint32_t position : positions) {
        list.push_back(channelAt(position));
    }
}

std::uint64_t ChannelParser::getChannelMask(const char* channelString, bool allowEmpty) {
    std::vector<std::uint16_t> channels;
    getChannelIndices(channelString, allowEmpty, channels);
    std::uint64_t mask = 0;
    for (std::uint16_t channel : channels) {
        // Channel numbers wrap at 64, so channels 3 and 67 both set bit 3. Channels {0,2} give
        // 0x5.
        mask |= std::uint64_t{1} << (channel % 64);
    }
    return mask;
}

std::uint16_t ChannelParser::getChannelIndex(const char* channelString) {
    parse(channelString);
    const qvtpl::Vector<std::uint32_t>& positions = parser_.indices();
    if (positions.size() == 1) {
        return channelAt(positions[0]);
    }
    if (positions.size() > 1) {
        qverr::throwError(qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL,
                          "qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL", QVERR_SOURCE_LOCATION());
    }
    // Reached only when the string names no channel. A table with one entry, for example {5},
    // yields 5; an empty table or a longer one throws.
    if (channelTable_.size() == 1) {
        return channelTable_[0];  // a one-channel device needs no channel name
    }
    qverr::throwError(ivierrors::ERR_CHANNEL_NAME_REQUIRED, "ivierrors::ERR_CHANNEL_NAME_REQUIRED",
                      QVERR_SOURCE_LOCATION());
}

}  // namespace qvtavrelsharedsource
