// A client connection of the tests: a pipe, the framed transport and the concurrent client, as
// the system's client opens them.
#pragma once

#include "interface/qvTavrelEP.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "tests/support/guard.h"
#include "transport/TBoundedBinaryProtocol.h"
#include "transport/TBoundedFramedTransport.h"
#include "transport/TPipe.h"

#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>

namespace qvtest {

struct ClientConnection {
    explicit ClientConnection(const std::string& pipeName) {
        pipe = std::make_shared<qvtransport::TPipe>(pipeName, 1000);
        pipe->open();
        // A guard against a hung server, never reached when the tests pass.
        pipe->setReadTimeout(qvtest::kGuardMs);
        pipe->setWriteTimeout(qvtest::kGuardMs);
        framed = std::make_shared<qvtransport::TBoundedFramedTransport>(pipe, nQVKRRemote100::thriftConfiguration());
        protocol = std::make_shared<qvtransport::TBoundedBinaryProtocol>(framed);
        client = std::make_unique<qvTavrelThriftInterface::qvTavrelEPConcurrentClient>(protocol);
    }
    std::shared_ptr<qvtransport::TPipe> pipe;
    std::shared_ptr<apache::thrift::transport::TFramedTransport> framed;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::unique_ptr<qvTavrelThriftInterface::qvTavrelEPConcurrentClient> client;
};

}  // namespace qvtest
