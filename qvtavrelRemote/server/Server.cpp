#include "qvtavrelRemote/server/Server.h"

#include "interface/qvTavrelEP.h"
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvtavrelRemote/server/APIServer.h"
#include "qvtavrelRemote/server/HandlerFrame.h"
#include "qvtavrelRemote/server/SessionHolds.h"

namespace qvtavrelremote {

namespace {

// The largest request frame a connection accepts.
constexpr uint64_t kFrameLimit = 0x10000000;

}  // namespace

void ServerStartObserver::preServe() {
    apache::thrift::concurrency::Synchronized hold(monitor_);
    started_ = true;
    monitor_.notifyAll();
}

void ServerStartObserver::waitForStart() {
    apache::thrift::concurrency::Synchronized hold(monitor_);
    while (!started_) {
        monitor_.wait();
    }
}

namespace {

// The server's record of one connection.
struct Connection {};

}  // namespace

void* ServerStartObserver::createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                                         std::shared_ptr<apache::thrift::protocol::TProtocol>) {
    return new Connection;
}

void ServerStartObserver::deleteContext(void* serverContext, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                                        std::shared_ptr<apache::thrift::protocol::TProtocol>) {
    SessionHolds::instance().endConnection(serverContext);
    delete static_cast<Connection*>(serverContext);
}

Server::Server(const std::string& name) : nQVKRRemote100::Server<qvtransport::TPipeServer>(name) {
    auto handler = std::make_shared<APIServer>();
    handler_ = handler.get();
    auto handlerFactory = std::make_shared<qvTavrelThriftInterface::qvTavrelEPIfSingletonFactory>(handler);
    auto processorFactory =
        std::make_shared<qvTavrelThriftInterface::qvTavrelEPConcurrentProcessorFactory>(handlerFactory);
    auto pipe = std::make_shared<qvtransport::TPipeServer>(name);
    pipe->setPermissionManager(&permissionManager_);
    auto server = std::make_shared<ConcurrentServer>(pipe, ConcurrentServer::kDefaultThreadsPerGroup, kFrameLimit,
                                                     processorFactory, qvtransport::serverProtocolFactory());
    auto observer = std::make_shared<ServerStartObserver>();
    server->setServerEventHandler(observer);
    try {
        server->serve();
    } catch (...) {
        // A failed listen leaves its group without threads; stopping and joining it releases
        // everything before the start's failure passes on (a group without threads needs no
        // shutdown to be joined, so a stop that could not post one changes nothing here).
        server->stopQuietly();
        server->join();
        throw;
    }
    observer->waitForStart();
    concurrentServer_ = std::move(server);
}

Server::~Server() {
    // The pipe server refers to the permission manager of this object: a server whose stop
    // failed is stopped once more before it goes.
    try {
        stop();
    } catch (...) {
        // Nothing more can be done here.
    }
}

bool Server::servesCurrentThread() const noexcept { return HandlerFrame::servingFor(handler_); }

}  // namespace qvtavrelremote
