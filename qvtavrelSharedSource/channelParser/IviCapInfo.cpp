/*
 * Answers repeated-capability table queries from a driver session through the engine. readNames
 * fills names_ and the comma-joined nameList_ by fetching the names one by one. getIndex coerces a
 * user's name with the engine and finds its position among names_ without regard to case. Every
 * getter answers "" or -1 while valid_ is false.
 */
#include "qvtavrelSharedSource/channelParser/IviCapInfo.h"

#include <limits>
#include <string_view>

#include "qvkord/utilities/parserStringUtils.h"

namespace qvtavrelremote::nQVVESK100 {

namespace psu = qvkord::parserStringUtils;

// Only a capability named "channel" (any case) takes the engine's channel-specific calls.
bool tIviCapInfo::isChannelTable() const {
    return capabilityName_ != nullptr && psu::equalsNoCase(capabilityName_, "channel");
}

// -1 stands for every failure: an invalid table, an engine error, no coerced name, or no match.
std::int32_t tIviCapInfo::getIndex(const char* name) {
    if (!valid_) {
        return -1;
    }
    ViConstString coerced = nullptr;
    const ViStatus r = isChannelTable() ? Ivi_CoerceChannelName(session_, name, &coerced)
                                        : Ivi_CoerceRepCapName(session_, capabilityName_, name, &coerced);
    if (r != 0 || coerced == nullptr) {
        return -1;
    }
    // The engine's text is only lent, but nothing here calls the engine again before the
    // comparison is done, so it is read in place.
    const std::string_view coercedName(coerced);
    // The bound stops at the largest int32, so the returned position cannot overflow.
    for (std::uint64_t i = 0; i < names_.size() && i <= std::numeric_limits<std::int32_t>::max(); ++i) {
        if (psu::equalsNoCase(coercedName, names_[i].view())) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

const char* tIviCapInfo::getName(std::uint32_t position) {
    // An out-of-range position gives "" rather than throwing.
    return valid_ && position < names_.size() ? names_[position].c_str() : "";
}

const char* tIviCapInfo::getNames() {
    return valid_ ? nameList_.c_str() : "";
}

std::int32_t tIviCapInfo::getCount() {
    // A count above the int32 range gives -1, the same as an invalid table.
    return valid_ && count_ <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(count_)
               : -1;
}

void tIviCapInfo::readNames(qverr::Status& status) {
    const bool channels = isChannelTable();
    // Engine indices are 1-based, so i runs from 1 through count_.
    for (std::uint32_t i = 1; i <= count_ && i <= static_cast<std::uint32_t>(std::numeric_limits<ViInt32>::max()); ++i) {
        // Checked before each fetch, so a failed copy or append stops the next name from being
        // read.
        if (status.isError()) {
            return;
        }
        ViConstString name = nullptr;
        const ViInt32 index = static_cast<ViInt32>(i);
        if (channels) {
            Ivi_GetNthChannelString(session_, index, &name);
        } else {
            Ivi_GetNthRepCapName(session_, capabilityName_, index, &name);
        }
        if (name == nullptr) {
            // A name the engine does not give is skipped, so names_ can hold fewer than count_
            // entries, and later names take lower positions.
            continue;
        }
        qvtpl::BasicString copy;
        copy.assign(name, status);
        // A comma goes before every name but the first. Example: CH1 and CH2 give "CH1,CH2".
        if (!names_.empty()) {
            nameList_.pushBack(',', status);
        }
        nameList_.append(name, status);
        names_.pushBack(std::move(copy), status);
    }
}

}  // namespace qvtavrelremote::nQVVESK100
