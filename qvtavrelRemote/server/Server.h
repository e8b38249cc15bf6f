// The running session server of one driver session: a concurrent named-pipe server that serves
// the session's pipe with one APIServer on its pool threads.
//
// Constructing a Server starts it: when the constructor returns, the pipe exists, its first
// connection is awaited and the first pool threads run. stop() stops the concurrent server and
// waits for all its threads; the Server is stopped before it is destroyed (by its destructor when
// an earlier stop failed), because the pipe server refers to the Server's permission manager.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <thrift/concurrency/Monitor.h>
#include <thrift/server/TServer.h>

#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipeAccessControl.h"

namespace nQVKRRemote100 {

// A server over a concurrent server of `PipeServer`.
template <class PipeServer>
class Server : public ServerInterface {
public:
    using ConcurrentServer = qvtransport::TConcurrentServer<PipeServer, qvtransport::TPipe, qvtransport::THandleWaitPolicy>;

    explicit Server(std::string name) : name_(std::move(name)) {}
    // Releases the concurrent server without stopping it.
    ~Server() override = default;

    std::string getName() override { return name_; }

    // Stops the concurrent server, waits for every pool thread (handlers still running
    // included) and releases it; nothing when already stopped. A stop that could not tell every
    // thread to end throws before the wait, which would never end, and leaves the concurrent
    // server to a later stop.
    void stop() override {
        std::lock_guard<std::mutex> hold(stopMutex_);
        if (concurrentServer_) {
            concurrentServer_->stop();
            concurrentServer_->join();
            concurrentServer_.reset();
        }
    }

protected:
    const std::string name_;
    std::shared_ptr<ConcurrentServer> concurrentServer_;

private:
    std::mutex stopMutex_;
};

}  // namespace nQVKRRemote100

namespace qvtavrelremote {

class ServerStartObserverInterface {
public:
    virtual ~ServerStartObserverInterface() = default;
    virtual void preServe() = 0;
    virtual void waitForStart() = 0;
};

// Tells the constructor that the concurrent server has started serving, and the server's
// session holds when a connection ends.
class ServerStartObserver : public apache::thrift::server::TServerEventHandler, public ServerStartObserverInterface {
public:
    // Sets the started flag and wakes every waiter.
    void preServe() override;
    // Returns once the flag is set.
    void waitForStart() override;

    // Each connection's context is a record of its own: the identity by which a call's
    // connection is known (see TConcurrentCallContext::current) while the connection lives.
    void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                        std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;
    // The connection ended and no call of it runs any more: the holds taken on it end.
    void deleteContext(void* serverContext, std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                       std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;

private:
    apache::thrift::concurrency::Monitor monitor_;
    bool started_ = false;
};

class Server : public nQVKRRemote100::Server<qvtransport::TPipeServer> {
public:
    // Serves the pipe `name` (without the pipe prefix) for users of this process's user only.
    // Every failure is thrown; nothing is left running then.
    explicit Server(const std::string& name);
    // Stops the server first when it still runs (its stop failed before).
    ~Server() override;

    // Whether the calling thread is one of this server's pool threads serving a request.
    bool servesCurrentThread() const noexcept;

private:
    qvtransport::TSameUserPermissionManager permissionManager_;
    const void* handler_ = nullptr;  // the APIServer, owned by the concurrent server
};

}  // namespace qvtavrelremote
