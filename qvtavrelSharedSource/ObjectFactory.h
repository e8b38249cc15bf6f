// The one place where the driver-support objects of a session open are made: each operation
// allocates one new object from its arguments, which the caller owns and deletes through its
// interface. Lack of memory propagates as std::bad_alloc.
#pragma once

#include "qvtavrelSharedSource/channelParser/ChannelParser.h"
#include "qvtavrelSharedSource/channelTableCreator/ChannelTableCreator.h"
#include "qvtavrelSharedSource/channelcountmap/ChannelCountMap.h"
#include "qvtavrelSharedSource/productIDResolver/ProductIDResolver.h"
#include "qvtavrelSharedSource/productidmap/ProductIDMap.h"
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"
#include "qvtavrelSharedSource/tavreldriversetupparser/TavrelxDriverSetupParser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvtavrelsharedsource {

class ObjectFactoryInterface {
public:
    virtual ~ObjectFactoryInterface() = default;
    virtual ChannelCountMapInterface* createChannelCountMap(std::int32_t errorCodeToThrow) = 0;
    // The channel table is copied; the repeated-capability table is not owned.
    virtual ChannelParserInterface<std::uint64_t, std::uint16_t>* createChannelParser(
        const std::vector<std::uint16_t>& channelTable, qvkord::iRepCapInfo& repCapTable) = 0;
    virtual ChannelTableCreatorInterface* createChannelTableCreator(krivi::IviWrapperInterface& wrapper) = 0;
    // With a generic parser of its own and the product's tags registered.
    virtual TavrelxDriverSetupParserInterface* createDriverSetupParser() = 0;
    virtual ProductIDMapInterface* createProductIDMap(std::int32_t errorCodeToThrow) = 0;
    // None of the three is owned.
    virtual ProductIDResolverInterface* createProductIDResolver(TavrelxDriverSetupParserInterface& driverSetup,
                                                                ProductIDMapInterface& products,
                                                                SysAPIHelperInterface& sysApi) = 0;
    virtual RepeatedCapabilityTableCreatorInterface* createRepeatedCapabilityTableCreator(
        krivi::IviWrapperInterface& wrapper) = 0;
    // The framework is not owned; the filter is copied.
    virtual SysAPIHelperInterface* createSysAPIHelper(sysapiwrap::DefaultFramework& framework,
                                                      const std::string& filter) = 0;
};

class ObjectFactory : public ObjectFactoryInterface {
public:
    // The process-wide factory, made by the first call (concurrent first calls see one object)
    // and released at process exit.
    static ObjectFactory& instance();

    ChannelCountMapInterface* createChannelCountMap(std::int32_t errorCodeToThrow) override;
    ChannelParserInterface<std::uint64_t, std::uint16_t>* createChannelParser(
        const std::vector<std::uint16_t>& channelTable, qvkord::iRepCapInfo& repCapTable) override;
    ChannelTableCreatorInterface* createChannelTableCreator(krivi::IviWrapperInterface& wrapper) override;
    TavrelxDriverSetupParserInterface* createDriverSetupParser() override;
    ProductIDMapInterface* createProductIDMap(std::int32_t errorCodeToThrow) override;
    ProductIDResolverInterface* createProductIDResolver(TavrelxDriverSetupParserInterface& driverSetup,
                                                        ProductIDMapInterface& products,
                                                        SysAPIHelperInterface& sysApi) override;
    RepeatedCapabilityTableCreatorInterface* createRepeatedCapabilityTableCreator(
        krivi::IviWrapperInterface& wrapper) override;
    SysAPIHelperInterface* createSysAPIHelper(sysapiwrap::DefaultFramework& framework,
                                              const std::string& filter) override;
};

}  // namespace qvtavrelsharedsource
