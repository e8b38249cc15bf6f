/*
 * Resolves a resource name to the system's property bag for its device by a filtered search
 * through the framework handle, and builds the filter that search uses.
 */
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"

#include "foundation/qverr/Exception.h"
#include "sysapiwrap/framework/FrameworkHandle.h"

namespace qvtavrelsharedsource {

namespace {

constexpr std::int32_t kErrorAmbiguousResourceName = static_cast<std::int32_t>(0xBFFA9175u);

}  // namespace

bool SysAPIHelper::findDevice(const std::string& resource, sysapiwrap::PropertyBagHandle& device) {
    sysapiwrap::PropertyBagHandle criteria = framework_.createPropertyBag();
    criteria.setString(qvsysTags::kResourceName, resource);
    // Asking for at most two results is enough to tell one match from several without fetching
    // every match.
    const std::vector<sysapiwrap::PropertyBagHandle> found = framework_.findPropertyBags(filter_, 2, criteria);
    if (found.empty()) {
        return false;
    }
    if (found.size() == 1) {
        device = found.front();
        return true;
    }
    // Several matches: the raised error carries the requested resource name as its usage item.
    qverr::Status status;
    qverr::raiseWithOrderedData(
        status, kErrorAmbiguousResourceName, "qvyzl::kErrorAmbiguousResourceName",
        qverr::SourceLocation{"qvtavrelSharedSource/sysAPITools/SysAPIHelper", __LINE__, qverr::kComponent})
        .appendStringUsage({qverr::kUsageTypeRequestedDeviceName, resource.c_str()});
    status.throwIfError();
    return false;
}

std::string sessionDeviceFilter() {
    return std::string("//localhost/") + sysapiwrap::kSessionExperts;
}

}  // namespace qvtavrelsharedsource
