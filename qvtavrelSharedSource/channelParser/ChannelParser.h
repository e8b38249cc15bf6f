// The channels of a client session: a user's channel string resolved against the device's
// repeated-capability table, as a list of channel numbers and as a 64-bit mask.
//
// The channel table gives the channel number of each position of the repeated-capability table
// (entry p is the number of position p; at session open it is 0, 1, ..., n-1). The grammar is
// that of qvkord::ChannelParser; a failure there is thrown as qverr::Exception with the inner
// code, error_constant "status.getCode()" and a usage item "kUsageTypeChannelName" naming the
// offending text. The objects belong to one session open on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "qvkord/ChannelParser.h"
#include "qvkord/RepCapInfo.h"

namespace qvtavrelsharedsource {

template <typename MaskT, typename ChannelT>
class ChannelParserInterface {
public:
    virtual ~ChannelParserInterface() = default;

    // The one channel the string names. A string naming several throws
    // ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL (0xBFFA4086); one naming none gives the only channel
    // of a one-channel device and throws ERR_CHANNEL_NAME_REQUIRED (0xBFFA0044) otherwise.
    virtual ChannelT getChannelIndex(const char* channelString) = 0;
    // Bit (n mod 64) set for every channel n of getChannelIndices(); 0 when there is none.
    virtual MaskT getChannelMask(const char* channelString, bool allowEmpty) = 0;
    // The channel numbers the string names, in the order written. A string naming none gives
    // every channel of the table when `allowEmpty` is set, and nothing otherwise.
    virtual void getChannelIndices(const char* channelString, bool allowEmpty, std::vector<ChannelT>& list) = 0;
};

class ChannelParser : public ChannelParserInterface<std::uint64_t, std::uint16_t> {
public:
    // The channel table is copied; the repeated-capability table is not owned and must outlive
    // the parser.
    ChannelParser(const std::vector<std::uint16_t>& channelTable, qvkord::iRepCapInfo& repCapTable)
        : channelTable_(channelTable), parser_(&repCapTable) {}

    std::uint16_t getChannelIndex(const char* channelString) override;
    std::uint64_t getChannelMask(const char* channelString, bool allowEmpty) override;
    void getChannelIndices(const char* channelString, bool allowEmpty, std::vector<std::uint16_t>& list) override;

private:
    // Parses the string; a failure is thrown.
    void parse(const char* channelString);
    // The channel number of a position of the repeated-capability table.
    std::uint16_t channelAt(std::uint32_t position) const;

    std::vector<std::uint16_t> channelTable_;
    qvkord::ChannelParser parser_;
};

}  // namespace qvtavrelsharedsource
