// The concurrent server over the named-pipe server transport, as the session server uses it.
#pragma once

#include "transport/TConcurrentServer.h"
#include "transport/TPipe.h"
#include "transport/TPipeServer.h"

#include <memory>

#include <thrift/protocol/TProtocol.h>

namespace qvtransport {

using TConcurrentPipeServer = TConcurrentServer<TPipeServer, TPipe, THandleWaitPolicy>;
extern template class TConcurrentServer<TPipeServer, TPipe, THandleWaitPolicy>;

// The protocol factory of the server's connections: binary protocol in network byte order, no
// string or container limit, lenient read, strict write, reading each request only within its
// frame (TBoundedBinaryProtocol).
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> serverProtocolFactory();

}  // namespace qvtransport
