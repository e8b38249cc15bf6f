#include "transport/TConcurrentPipeServer.h"

#include <thrift/protocol/TBinaryProtocol.h>

namespace qvtransport {

template class TConcurrentServer<TPipeServer, TPipe, THandleWaitPolicy>;

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> serverProtocolFactory() {
    return std::make_shared<apache::thrift::protocol::TBinaryProtocolFactoryT<apache::thrift::transport::TTransport>>(
        /*string_limit=*/0, /*container_limit=*/0, /*strict_read=*/false, /*strict_write=*/true);
}

}  // namespace qvtransport
