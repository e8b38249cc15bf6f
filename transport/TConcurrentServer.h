// The concurrent server: turns one pipe server transport into a multi-threaded endpoint.
//
// It accepts connections on the accept group (IO group 0, whose tasks are its controller and the
// accept watch), gives each connection a read watch and places the watch in the first IO group
// with room (at most 64 tasks a group; a new group with its own threads is opened when all are
// full). `serve` returns as soon as the accept group runs: all further work happens on the IO
// groups' threads. `stop` asks every group to shut down; `join` waits for all their threads.
//
// A failure of a group's own machinery (a failed wait on its handles, a failing accept) stops the
// whole server: `isStopped` reports it, and the owner still calls `join`. A `stop` that cannot
// post a group's shutdown throws once it has asked every group; the owner stops again before it
// joins. A group whose first
// thread cannot start is shut down at once and takes no connection: the connection being added
// is closed, the group is dropped from the list and the server goes on (for the accept group,
// `serve` fails and the server stops).
//
// Replies are written with a write time-out: a client that stops reading them loses its
// connection when a write has waited that long, and holds no thread for longer. `stop` also ends
// the writes in progress, so `join` returns while a client is connected but suspended.
#pragma once

#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/IOMultiTask.h"
#include "transport/ServerReadWatch.h"
#include "transport/SingleTaskThreadPool.h"
#include "transport/TConcurrentProcessor.h"
#include "transport/TRequestFrameBuffer.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/concurrency/Mutex.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransportException.h>

namespace qvtransport {

class TPureConcurrentServer {
public:
    virtual ~TPureConcurrentServer() = default;
    virtual void serve() = 0;
    virtual void stop() = 0;
    virtual void join() = 0;
};

template <class PipeServer, class Pipe, class WaitPolicy>
class TConcurrentServer;

// The accept group's task that waits for new connections.
template <class Server, class PipeServer, class WaitPolicy>
class ServerAcceptWatch : public IOTask<WaitPolicy> {
public:
    ServerAcceptWatch(Server* server, IOMultiTask<WaitPolicy>* group, std::shared_ptr<PipeServer> transport)
        : server_(server), group_(group), transport_(std::move(transport)) {}
    // Interrupts the pipe server: no further client connects.
    ~ServerAcceptWatch() override {
        try {
            transport_->interrupt();
        } catch (...) {
        }
    }

    HANDLE getWaitHandle() override { return transport_->getWaitHandle(); }
    bool isReadyWithoutWait() override { return false; }

    void onSignalled(UniqueGuard& guard) override {
        std::shared_ptr<apache::thrift::transport::TTransport> client;
        try {
            client = transport_->accept();
        } catch (...) {
            apache::thrift::GlobalOutput("ServerAcceptWatch accept failed, tearing down server");
            group_->shutdown();
            guard.unlock();
            // A failure is reported by the stop; the owner's stop asks the groups again.
            server_->stopQuietly();
            return;
        }
        // Another thread of the group takes over the waiting while this one sets the connection up.
        guard.unlock();
        server_->add(client);
    }

private:
    Server* server_;
    IOMultiTask<WaitPolicy>* group_;
    std::shared_ptr<PipeServer> transport_;
};

template <class PipeServer, class Pipe, class WaitPolicy>
class TConcurrentServer : public TPureConcurrentServer {
public:
    using Group = IOMultiTask<WaitPolicy>;
    using Controller = IOTaskController<WaitPolicy>;
    using ReadWatch = ServerReadWatch<Pipe, WaitPolicy>;
    using AcceptWatch = ServerAcceptWatch<TConcurrentServer, PipeServer, WaitPolicy>;

    static constexpr uint64_t kDefaultThreadsPerGroup = 3;
    static constexpr uint64_t kDefaultFrameLimit = 0x10000000;
    // As long as a client waits for a reply.
    static constexpr uint32_t kDefaultWriteTimeoutMs = 60000;

    // The state of one IO group, for observers.
    struct GroupState {
        uint64_t taskCount;   // the controller's count
        size_t threads;       // running pool threads
        size_t parkedThreads; // threads that left and still need a join
        bool shutDown;
    };

    // `waitTimeoutMs` is each group's wait on its handles; a thread whose wait times out ends
    // while two others wait for the group. `writeTimeoutMs` limits each wait of a reply's write
    // (0: no limit); a write that times out ends its connection.
    TConcurrentServer(std::shared_ptr<PipeServer> serverTransport, uint64_t threadsPerGroup, uint64_t frameLimit,
                      std::shared_ptr<TConcurrentProcessorFactory> processorFactory,
                      std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory,
                      uint32_t waitTimeoutMs = Group::kDefaultWaitTimeoutMs,
                      uint32_t writeTimeoutMs = kDefaultWriteTimeoutMs)
        : serverTransport_(std::move(serverTransport)),
          threadsPerGroup_(threadsPerGroup),
          frameLimit_(frameLimit),
          processorFactory_(std::move(processorFactory)),
          protocolFactory_(std::move(protocolFactory)),
          waitTimeoutMs_(waitTimeoutMs),
          writeTimeoutMs_(writeTimeoutMs) {}

    // Only after `join` (or when `serve` never ran).
    ~TConcurrentServer() override = default;

    TConcurrentServer(const TConcurrentServer&) = delete;
    TConcurrentServer& operator=(const TConcurrentServer&) = delete;

    // Set before `serve`.
    void setServerEventHandler(std::shared_ptr<apache::thrift::server::TServerEventHandler> handler) {
        eventHandler_ = std::move(handler);
    }
    // What starts the groups' threads (a test's factory makes starts fail); set before `serve`.
    void setThreadFactory(std::shared_ptr<PoolThreadFactory> factory) { threadFactory_ = std::move(factory); }

    void serve() override {
        GroupRecord acceptGroup;
        {
            apache::thrift::concurrency::Guard g(mutex_);
            if (stopped_) {
                throw apache::thrift::transport::TTransportException(
                    apache::thrift::transport::TTransportException::NOT_OPEN, "Server closed very early");
            }
            GroupRecord& group = addIOGroup(2);
            auto accept = std::make_shared<AcceptWatch>(this, group.task.get(), serverTransport_);
            serverTransport_->listen();
            group.task->initializeIOTaskHelper_(accept);
            group.task->refreshHandles();
            acceptGroup = group;
        }
        if (eventHandler_) {
            eventHandler_->preServe();
        }
        try {
            startThreads(acceptGroup);
        } catch (...) {
            // Nobody accepts: the server is stopped and the owner still calls `join`. What
            // passes on is the start's failure.
            stopQuietly();
            throw;
        }
    }

    // A group whose shutdown cannot be posted never learns of the stop, and a join would wait
    // for its threads for good: every group is still asked, then the first such failure is
    // thrown, and the owner stops once more before it joins.
    void stop() override {
        std::vector<GroupRecord> groups;
        {
            apache::thrift::concurrency::Guard g(mutex_);
            stopped_ = true;
            groups = groups_;
        }
        // Ends the replies' writes in progress and fails later ones.
        SetEvent(writeAbort_.get());
        std::exception_ptr unposted;
        for (auto& group : groups) {
            group.pool->stop();
            try {
                group.controller->postShutdown();
            } catch (...) {
                apache::thrift::GlobalOutput("TConcurrentServer::stop could not post a group's shutdown");
                if (!unposted) {
                    unposted = std::current_exception();
                }
            }
        }
        if (unposted) {
            std::rethrow_exception(unposted);
        }
    }

    // `stop` for a caller whose own failure is what passes on: a shutdown that could not be
    // posted is dropped here (stop has reported it).
    void stopQuietly() noexcept {
        try {
            stop();
        } catch (...) {
        }
    }

    void join() override {
        std::vector<GroupRecord> groups;
        {
            apache::thrift::concurrency::Guard g(mutex_);
            groups = groups_;
        }
        for (auto& group : groups) {
            group.pool->stopAndJoin();
        }
    }

    // Takes one accepted connection; never throws.
    void add(std::shared_ptr<apache::thrift::transport::TTransport> accepted) {
        try {
            auto pipe = std::dynamic_pointer_cast<Pipe>(accepted);
            if (!pipe) {
                throw apache::thrift::transport::TTransportException("the accepted transport is not a pipe");
            }
            auto config = nQVKRRemote100::thriftConfiguration();
            auto inputBuffer = std::make_shared<TRequestFrameBuffer>(config);
            auto inputProtocol = protocolFactory_->getProtocol(inputBuffer);
            pipe->setWriteTimeout(static_cast<int32_t>(writeTimeoutMs_));
            pipe->setWriteAbortEvent(writeAbort_.get());
            auto outputTransport = std::make_shared<TReplyFramedTransport>(pipe, config);
            auto outputProtocol = protocolFactory_->getProtocol(outputTransport);
            apache::thrift::TConnectionInfo info;
            info.input = inputProtocol;
            info.output = outputProtocol;
            info.transport = pipe;
            auto processor = processorFactory_->getProcessor(info);
            auto watch = std::make_shared<ReadWatch>(frameLimit_, eventHandler_, inputProtocol, outputProtocol,
                                                     inputBuffer, pipe, processor);
            apache::thrift::concurrency::Guard g(mutex_);
            if (stopped_) {
                return;
            }
            for (auto& group : groups_) {
                watch->place(group.task.get(), group.controller.get());
                if (group.controller->postAddIOTask(watch)) {
                    return;
                }
            }
            GroupRecord& group = addIOGroup(1);
            group.task->refreshHandles();
            // Threads first: a group that has none never takes the connection, and it is taken
            // out of the list again (with its event), so that refused starts leave no dead
            // groups behind.
            try {
                startThreads(group);
            } catch (...) {
                groups_.pop_back();
                throw;
            }
            watch->place(group.task.get(), group.controller.get());
            group.controller->postAddIOTask(watch);
        } catch (...) {
            apache::thrift::GlobalOutput("TConcurrentServer::add failed, dropping connection");
        }
    }

    bool isStopped() const {
        apache::thrift::concurrency::Guard g(mutex_);
        return stopped_;
    }

    std::vector<GroupState> groupStates() const {
        std::vector<GroupRecord> groups;
        {
            apache::thrift::concurrency::Guard g(mutex_);
            groups = groups_;
        }
        std::vector<GroupState> states;
        for (auto& group : groups) {
            states.push_back({group.controller->taskCount(), group.pool->runningThreadCount(),
                              group.pool->parkedThreadCount(), group.task->isStopped()});
        }
        return states;
    }

    uint64_t frameLimit() const { return frameLimit_; }

private:
    struct GroupRecord {
        std::shared_ptr<Group> task;
        std::shared_ptr<Controller> controller;
        std::shared_ptr<SingleTaskThreadPool> pool;
    };

    // Creates one IO group (no thread yet) and appends it; server mutex held.
    GroupRecord& addIOGroup(uint64_t initialTaskCount) {
        auto pool = std::make_shared<SingleTaskThreadPool>(threadFactory_);
        auto task = std::make_shared<Group>(pool.get(), waitTimeoutMs_);
        HANDLE event = WaitPolicy::create_event();
        std::shared_ptr<Controller> controller;
        try {
            controller = std::make_shared<Controller>(event, task.get(), initialTaskCount);
        } catch (...) {
            WaitPolicy::close_event(event);
            throw;
        }
        task->initializeIOTaskHelper_(controller);
        task->setLeadingTasks(initialTaskCount);  // the controller, and the accept watch in group 0
        task->setFailureHandler([this] { stop(); });
        pool->setTask(task);
        groups_.push_back(GroupRecord{task, controller, pool});
        return groups_.back();
    }

    // Starts the threads of a new group. When not even its first thread starts, the group is
    // shut down for good (it has no thread, so nothing else touches its lists) and the failure
    // is thrown; when only some start, the group runs with those and grows later as it needs.
    void startThreads(const GroupRecord& group) {
        try {
            group.pool->addThreads(threadsPerGroup_);
        } catch (...) {
            if (group.pool->runningThreadCount() != 0) {
                apache::thrift::GlobalOutput("TConcurrentServer: a group started with fewer threads");
                return;
            }
            apache::thrift::GlobalOutput("TConcurrentServer: a group could not start a thread, shutting it down");
            group.pool->stop();
            group.task->shutdown();
            throw;
        }
    }

    // Set by `stop`; outlives the connections, whose pipes wait on it.
    TManualResetEvent writeAbort_;
    std::vector<GroupRecord> groups_;
    mutable apache::thrift::concurrency::Mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<PipeServer> serverTransport_;
    uint64_t threadsPerGroup_;
    uint64_t frameLimit_;
    std::shared_ptr<TConcurrentProcessorFactory> processorFactory_;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory_;
    std::shared_ptr<apache::thrift::server::TServerEventHandler> eventHandler_;
    uint32_t waitTimeoutMs_;
    uint32_t writeTimeoutMs_;
    std::shared_ptr<PoolThreadFactory> threadFactory_;
};

}  // namespace qvtransport
