/*
 * Finds a product's channel count by a linear scan of the shared product table.
 */
#include "qvtavrelSharedSource/channelcountmap/ChannelCountMap.h"

#include "qvtavrelSharedSource/productidmap/ProductIDMap.h"
#include "qvtavrelSharedSource/productidmap/ProductTable.h"

namespace qvtavrelsharedsource {

std::uint32_t ChannelCountMap::getChannelCount(std::uint32_t productId) {
    for (const ProductRow& row : kProductRows) {
        if (row.productId == productId) {
            return row.channels;
        }
    }
    // No row matched: a null usage makes throwWithUsage raise the map's code without a usage item.
    throwWithUsage(errorCodeToThrow_, "errorCodeToThrow", __FILE__, __LINE__, nullptr, std::string());
}

}  // namespace qvtavrelsharedsource
