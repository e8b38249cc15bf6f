/*
 * Builds the one Thrift configuration from the header's limits on first call and returns that same
 * shared object to every caller.
 */
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"

namespace nQVKRRemote100 {

std::shared_ptr<apache::thrift::TConfiguration> thriftConfiguration()
{
    // A function-local static is initialised once, even when threads call concurrently.
    static const std::shared_ptr<apache::thrift::TConfiguration> configuration =
        std::make_shared<apache::thrift::TConfiguration>(kThriftMaxMessageSize, kThriftMaxFrameSize,
                                                         kThriftRecursionLimit);
    return configuration;
}

}  // namespace nQVKRRemote100
