/*
 * Picks the product id of a session being opened, from the system's record of its device or, for
 * simulation, from the product map.
 */
#include "qvtavrelSharedSource/productIDResolver/ProductIDResolver.h"

#include "qvtavrelSharedSource/qvtavrelerrors.h"

namespace qvtavrelsharedsource {

std::uint32_t ProductIDResolver::resolveProductID(const std::string& resourceName, bool simulate) {
    const std::optional<std::string> model = driverSetup_.getModel();
    const std::optional<std::string> boardType = driverSetup_.getBoardType();
    sysapiwrap::PropertyBagHandle device;
    // An empty resource name skips the search and counts as not found; the search runs before the
    // simulate check, so an ambiguous name throws even when simulating.
    const bool found = !resourceName.empty() && sysApi_.findDevice(resourceName, device);
    if (simulate) {
        if (model || boardType || !found) {
            return products_.getProductIDWithDefaults(model, boardType);
        }
    } else if (!found) {
        throwWithUsage(qvtavrelerrors::ERROR_UNKNOWN_DEVICE, "qvtavrelerrors::ERROR_UNKNOWN_DEVICE", __FILE__, __LINE__,
                       qverr::kUsageTypeInvalidIdentifier, resourceName);
    }
    return device.getUInt32(qvsysTags::kProductId);
}

}  // namespace qvtavrelsharedsource
