/*
 * Instantiates the pipe server template once, matching the header's extern declaration, and gives
 * its connections the bounded binary protocol.
 */
#include "transport/TConcurrentPipeServer.h"

#include "transport/TBoundedBinaryProtocol.h"

namespace qvtransport {

template class TConcurrentServer<TPipeServer, TPipe, THandleWaitPolicy>;

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> serverProtocolFactory() {
    return std::make_shared<TBoundedBinaryProtocolFactory>();
}

}  // namespace qvtransport
