#include "qvtavrelSharedSource/channelTableCreator/ChannelTableCreator.h"

#include <limits>
#include <string>

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

namespace qvtavrelsharedsource {

void ChannelTableCreator::createChannelTable(const std::vector<std::uint16_t>& channels) {
    std::string list;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) {
            if (channels[i] < channels[i - 1]) {
                qverr::throwError(qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER,
                                  "qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER", QVERR_SOURCE_LOCATION());
            }
            list += ',';
        }
        list += std::to_string(channels[i]);
    }
    wrapper_.buildChannelTable(list.c_str(), VI_FALSE, nullptr);
}

qvtavrelremote::nQVVESK100::tIviCapInfo* RepeatedCapabilityTableCreator::createTable(const char* capabilityName,
                                                                                      std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<ViInt32>::max())) {
        // More names than the engine can number.
        qverr::throwError(qvploma::kInvalidParameter, "qvplomaerr_invalidParameter", QVERR_SOURCE_LOCATION());
    }
    std::string names;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0) {
            names += ',';
        }
        names += std::to_string(i);
    }
    wrapper_.buildRepCapTable(capabilityName, names.c_str());

    auto table = std::make_unique<qvtavrelremote::nQVVESK100::tIviCapInfo>(
        wrapper_.getSession(), capabilityName, static_cast<std::uint32_t>(count));
    qverr::Status status;
    table->readNames(status);
    // A name the engine did not give back would shift every later position onto the wrong
    // channel: such a table is left not valid, so its names are refused rather than misread.
    table->setValid(status.code() == 0 && table->namesRead() == count);
    return table.release();
}

}  // namespace qvtavrelsharedsource
