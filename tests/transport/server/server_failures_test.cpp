// How the concurrent server ends when its own machinery fails: a failed wait in a group's
// thread, a failing accept, accepting threads that cannot start, and a stop before serve. A pipe server of the test stands in for the
// named-pipe one.
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "tests/transport/support/transport_test_support.h"
#include "transport/TConcurrentPipeServer.h"

#include <atomic>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>
#include <thrift/transport/TServerTransport.h>

namespace {

using namespace qvTavrelThriftInterface;
using qvtest::DiagnosticCapture;
using qvtest::eventually;

// A pipe server whose wait handle the test chooses and whose accept fails.
class StandInPipeServer : public apache::thrift::transport::TServerTransport {
public:
    explicit StandInPipeServer(HANDLE waitHandle) : waitHandle_(waitHandle) {}
    void listen() override { ++listens; }
    void interrupt() override { ++interrupts; }
    void close() override {}
    HANDLE getWaitHandle() { return waitHandle_; }
    std::atomic<int> listens{0};
    std::atomic<int> interrupts{0};

protected:
    std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override {
        throw apache::thrift::transport::TTransportException("TPipeServer: client connection failed");
    }

private:
    HANDLE waitHandle_;
};

using Server = qvtransport::TConcurrentServer<StandInPipeServer, qvtransport::TPipe, qvtransport::THandleWaitPolicy>;

std::shared_ptr<Server> makeServer(std::shared_ptr<StandInPipeServer> transport) {
    auto handlerFactory = std::make_shared<qvTavrelEPIfSingletonFactory>(std::make_shared<qvTavrelEPNull>());
    return std::make_shared<Server>(transport, 3, Server::kDefaultFrameLimit,
                                    std::make_shared<qvTavrelEPConcurrentProcessorFactory>(handlerFactory),
                                    qvtransport::serverProtocolFactory());
}

// After the join: the accept group is shut down and has no thread, and its accept watch went with
// it, interrupting the pipe server so that no further client connects.
void expectTheAcceptGroupEnded(Server& server, StandInPipeServer& transport) {
    auto states = server.groupStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].shutDown);
    EXPECT_EQ(states[0].threads, 0u);
    EXPECT_EQ(transport.interrupts.load(), 1);
}

TEST(ServerFailures, AFailedWaitEndsItsGroupAndStopsTheServerNotTheProcess) {
    DiagnosticCapture diagnostics;
    // A handle the wait refuses.
    auto transport = std::make_shared<StandInPipeServer>(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A5A)));
    auto server = makeServer(transport);
    server->serve();
    EXPECT_TRUE(eventually([&] { return server->isStopped(); }));
    server->join();
    expectTheAcceptGroupEnded(*server, *transport);
    EXPECT_EQ(diagnostics.count("IOMultiTask::run failed, shutting the group down"), 1u);
}

TEST(ServerFailures, AFailingAcceptTearsTheServerDown) {
    DiagnosticCapture diagnostics;
    HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    auto transport = std::make_shared<StandInPipeServer>(signalled);
    auto server = makeServer(transport);
    server->serve();
    EXPECT_TRUE(eventually([&] { return server->isStopped(); }));
    // A second stop from the owner, then the join, still complete.
    server->stop();
    server->join();
    EXPECT_EQ(diagnostics.count("ServerAcceptWatch accept failed, tearing down server"), 1u);
    EXPECT_EQ(transport->interrupts.load(), 1);
    server.reset();
    CloseHandle(signalled);
}

TEST(ServerFailures, ServeWithoutAnAcceptingThreadFailsAndStopsTheServer) {
    DiagnosticCapture diagnostics;
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto transport = std::make_shared<StandInPipeServer>(never);
    auto server = makeServer(transport);
    server->setThreadFactory(std::make_shared<qvtest::RationedThreadFactory>(0));
    EXPECT_THROW(server->serve(), std::system_error);
    EXPECT_TRUE(server->isStopped());
    server->join();
    expectTheAcceptGroupEnded(*server, *transport);
    server.reset();
    CloseHandle(never);
}

TEST(ServerFailures, ServeAfterStopFailsAndStartsNothing) {
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto transport = std::make_shared<StandInPipeServer>(never);
    auto server = makeServer(transport);
    server->stop();
    try {
        server->serve();
        FAIL() << "serve after stop succeeded";
    } catch (const apache::thrift::transport::TTransportException& e) {
        EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::NOT_OPEN);
        EXPECT_STREQ(e.what(), "Server closed very early");
    }
    EXPECT_EQ(transport->listens.load(), 0);
    EXPECT_TRUE(server->groupStates().empty());
    server->join();
    CloseHandle(never);
}

}  // namespace
