// The engine tables a client session open builds: the session's IVI channel table from the
// selected channel numbers, and a repeated-capability table with one name per device channel
// (returned as its local mirror). Engine failures come out of the wrapper as its exceptions.
// The objects do not own the wrapper and belong to one session open on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krivi/iviwrapper/IviWrapperInterface.h"
#include "qvtavrelSharedSource/channelParser/IviCapInfo.h"

namespace qvtavrelsharedsource {

class ChannelTableCreatorInterface {
public:
    virtual ~ChannelTableCreatorInterface() = default;
    // Builds the session's channel table from the channel numbers, in decimal, in the given
    // order. A number smaller than the one before it throws ERROR_CHANNELS_OUT_OF_ORDER
    // (0xBFFA4087) before the engine is called; equal neighbours pass.
    virtual void createChannelTable(const std::vector<std::uint16_t>& channels) = 0;
};

class ChannelTableCreator : public ChannelTableCreatorInterface {
public:
    explicit ChannelTableCreator(krivi::IviWrapperInterface& wrapper) noexcept : wrapper_(wrapper) {}
    void createChannelTable(const std::vector<std::uint16_t>& channels) override;

private:
    krivi::IviWrapperInterface& wrapper_;
};

class RepeatedCapabilityTableCreatorInterface {
public:
    virtual ~RepeatedCapabilityTableCreatorInterface() = default;
    // Builds the repeated-capability table `capabilityName` with the names "0" to "count-1" and
    // returns its mirror, valid when every name could be read back. The caller owns the mirror
    // and keeps `capabilityName` alive as long as it.
    virtual qvtavrelremote::nQVVESK100::tIviCapInfo* createTable(const char* capabilityName,
                                                                 std::uint64_t count) = 0;
};

class RepeatedCapabilityTableCreator : public RepeatedCapabilityTableCreatorInterface {
public:
    explicit RepeatedCapabilityTableCreator(krivi::IviWrapperInterface& wrapper) noexcept : wrapper_(wrapper) {}
    qvtavrelremote::nQVVESK100::tIviCapInfo* createTable(const char* capabilityName, std::uint64_t count) override;

private:
    krivi::IviWrapperInterface& wrapper_;
};

}  // namespace qvtavrelsharedsource
