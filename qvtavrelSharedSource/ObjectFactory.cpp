/*
 * Implements the process-wide factory. Each create call allocates one new concrete object with
 * operator new from its arguments and returns it as its interface pointer, so the caller owns it
 * and deletes it. The factory keeps no state and no pointer to anything it made, so the same
 * object serves every caller and every call.
 */
#include "qvtavrelSharedSource/ObjectFactory.h"

namespace qvtavrelsharedsource {

// A function-local static: the language initialises it exactly once, even when first calls are
// concurrent, and destroys it at normal exit.
ObjectFactory& ObjectFactory::instance() {
    static ObjectFactory factory;
    return factory;
}

ChannelCountMapInterface* ObjectFactory::createChannelCountMap(std::int32_t errorCodeToThrow) {
    return new ChannelCountMap(errorCodeToThrow);
}

// Nothing is checked here. A channel table shorter than the repeated-capability table only shows
// up later, when the parser's channelAt meets a position past its end.
ChannelParserInterface<std::uint64_t, std::uint16_t>* ObjectFactory::createChannelParser(
    const std::vector<std::uint16_t>& channelTable, qvkord::iRepCapInfo& repCapTable) {
    return new ChannelParser(channelTable, repCapTable);
}

ChannelTableCreatorInterface* ObjectFactory::createChannelTableCreator(krivi::IviWrapperInterface& wrapper) {
    return new ChannelTableCreator(wrapper);
}

TavrelxDriverSetupParserInterface* ObjectFactory::createDriverSetupParser() {
    return new TavrelxDriverSetupParser();
}

ProductIDMapInterface* ObjectFactory::createProductIDMap(std::int32_t errorCodeToThrow) {
    return new ProductIDMap(errorCodeToThrow);
}

ProductIDResolverInterface* ObjectFactory::createProductIDResolver(TavrelxDriverSetupParserInterface& driverSetup,
                                                                   ProductIDMapInterface& products,
                                                                   SysAPIHelperInterface& sysApi) {
    return new ProductIDResolver(driverSetup, products, sysApi);
}

RepeatedCapabilityTableCreatorInterface* ObjectFactory::createRepeatedCapabilityTableCreator(
    krivi::IviWrapperInterface& wrapper) {
    return new RepeatedCapabilityTableCreator(wrapper);
}

SysAPIHelperInterface* ObjectFactory::createSysAPIHelper(sysapiwrap::DefaultFramework& framework,
                                                         const std::string& filter) {
    return new SysAPIHelper(framework, filter);
}

}  // namespace qvtavrelsharedsource
