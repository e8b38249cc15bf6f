// Finds the one property bag that describes the device behind a resource name, through the
// session-open framework handle.
#pragma once

#include "sysapiwrap/framework/Framework.h"

#include <string>

namespace qvtavrelsharedsource {

class SysAPIHelperInterface {
public:
    virtual ~SysAPIHelperInterface() = default;
    // True when exactly one device matches `resource`, with `device` then referring to its bag;
    // false when none matches, with `device` unchanged. Several matches throw qverr::Exception
    // 0xBFFA9175 naming the resource; framework failures throw sysapiwrap::HResultException.
    virtual bool findDevice(const std::string& resource, sysapiwrap::PropertyBagHandle& device) = 0;
};

class SysAPIHelper : public SysAPIHelperInterface {
public:
    // The framework is not owned; `filter` is the search filter (sessionDeviceFilter()).
    SysAPIHelper(sysapiwrap::DefaultFramework& framework, const std::string& filter)
        : framework_(framework), filter_(filter) {}

    bool findDevice(const std::string& resource, sysapiwrap::PropertyBagHandle& device) override;

private:
    sysapiwrap::DefaultFramework& framework_;
    std::string filter_;
};

// The filter of session open: "//" + the loopback host name + "/" + the session's expert list.
std::string sessionDeviceFilter();

}  // namespace qvtavrelsharedsource
