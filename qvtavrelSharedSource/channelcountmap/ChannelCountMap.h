// The channel count of each product of the product table.
#pragma once

#include <cstdint>

namespace qvtavrelsharedsource {

class ChannelCountMapInterface {
public:
    virtual ~ChannelCountMapInterface() = default;
    // The channel count of a product id; an id that is not in the product table throws
    // qverr::Exception with the map's code and error_constant "errorCodeToThrow".
    virtual std::uint32_t getChannelCount(std::uint32_t productId) = 0;
};

class ChannelCountMap : public ChannelCountMapInterface {
public:
    explicit ChannelCountMap(std::int32_t errorCodeToThrow) noexcept : errorCodeToThrow_(errorCodeToThrow) {}
    ChannelCountMap(const ChannelCountMap&) = delete;
    ChannelCountMap& operator=(const ChannelCountMap&) = delete;

    std::uint32_t getChannelCount(std::uint32_t productId) override;

private:
    std::int32_t errorCodeToThrow_;
};

}  // namespace qvtavrelsharedsource
