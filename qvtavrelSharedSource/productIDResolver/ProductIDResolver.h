// Decides the product id of a session being opened: from the device found by its resource
// name, or, for a simulated session, from the driver-setup options "Model" and "BoardType" with
// the product table's defaults.
#pragma once

#include "qvtavrelSharedSource/productidmap/ProductIDMap.h"
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"
#include "qvtavrelSharedSource/tavreldriversetupparser/TavrelxDriverSetupParser.h"

#include <cstdint>
#include <string>

namespace qvtavrelsharedsource {

class ProductIDResolverInterface {
public:
    virtual ~ProductIDResolverInterface() = default;
    // A simulated session takes the options (or the defaults) when an option is given or no
    // device is found, else the device's product id; a real session takes the device's product id
    // and fails with ERROR_UNKNOWN_DEVICE (0xBFFA4000) naming the resource when none is found.
    // The collaborators' failures pass unchanged.
    virtual std::uint32_t resolveProductID(const std::string& resourceName, bool simulate) = 0;
};

class ProductIDResolver : public ProductIDResolverInterface {
public:
    // None of the three is owned.
    ProductIDResolver(TavrelxDriverSetupParserInterface& driverSetup, ProductIDMapInterface& products,
                      SysAPIHelperInterface& sysApi) noexcept
        : driverSetup_(driverSetup), products_(products), sysApi_(sysApi) {}

    std::uint32_t resolveProductID(const std::string& resourceName, bool simulate) override;

private:
    TavrelxDriverSetupParserInterface& driverSetup_;
    ProductIDMapInterface& products_;
    SysAPIHelperInterface& sysApi_;
};

}  // namespace qvtavrelsharedsource
