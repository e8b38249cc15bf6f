// The concurrent server end to end over real pipes: a server in this process with a recording
// handler, clients in helper processes and in this process.
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "service_test_calls.h"
#include "tests/support/guard.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/transport/server/client_connection.h"
#include "tests/transport/server/largest_allocation.h"
#include "tests/transport/support/transport_test_support.h"
#include "transport/TConcurrentPipeServer.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>

namespace {

using namespace qvTavrelThriftInterface;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using qvtest::ClientConnection;
using qvtest::DiagnosticCapture;
using qvtest::eventually;
using qvtest::Gate;
using qvtest::HelperProcess;
using qvtransport::TConcurrentPipeServer;
using qvtransport::TPipe;
using qvtransport::TPipeServer;

// Records every call; a test may add behaviour per method name.
class RecordingHandler : public qvtest::EchoHandler {
public:
    void onCall(int number, const char* name, const std::string& bytes, RetStatus* status) override {
        std::function<void(const char*, RetStatus*)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name);
            hook = hook_;
        }
        EchoHandler::onCall(number, name, bytes, status);
        if (hook) {
            hook(name, status);
        }
    }
    void setHook(std::function<void(const char*, RetStatus*)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t count(const std::string& name) {
        size_t n = 0;
        for (auto& c : calls()) {
            n += c == name;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::function<void(const char*, RetStatus*)> hook_;
};

// A binary protocol that refuses to write one string: a reply that cannot be serialised.
class RefusingProtocol : public TBinaryProtocol {
public:
    // With `gate`, the refusal waits at it first: the reply is being written until the gate opens;
    // then until the next request of the connection has reached the server's pipe.
    RefusingProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport, std::atomic<int>* refusals,
                     Gate* gate)
        : TBinaryProtocol(transport, 0, 0, false, true), refusals_(refusals), gate_(gate) {}
    uint32_t writeString_virt(const std::string& str) override {
        if (str == "unwritable") {
            ++*refusals_;
            if (gate_ != nullptr) {
                gate_->pass();
                eventually([this] { return requestArrived(); });
            }
            throw apache::thrift::protocol::TProtocolException("cannot write this");
        }
        return TBinaryProtocol::writeString_virt(str);
    }

private:
    // Whether the pipe under the reply transport has data for the server to read.
    bool requestArrived() {
        auto framed = std::dynamic_pointer_cast<apache::thrift::transport::TFramedTransport>(getTransport());
        auto pipe = framed ? std::dynamic_pointer_cast<TPipe>(framed->getUnderlyingTransport()) : nullptr;
        return pipe && WaitForSingleObject(pipe->getWaitHandle(), 0) == WAIT_OBJECT_0;
    }

    std::atomic<int>* refusals_;
    Gate* gate_;
};

class RefusingProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
public:
    std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
        return std::make_shared<RefusingProtocol>(trans, &refusals, gate);
    }
    std::atomic<int> refusals{0};
    Gate* gate = nullptr;
};

struct ServerOptions {
    uint32_t waitTimeoutMs = 600000;
    uint32_t writeTimeoutMs = TConcurrentPipeServer::kDefaultWriteTimeoutMs;
    uint64_t frameLimit = TConcurrentPipeServer::kDefaultFrameLimit;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocolFactory;
    uint32_t maxInstances = TPipeServer::kDefaultMaxInstances;
    std::shared_ptr<qvtransport::PoolThreadFactory> threadFactory;
};

class ServerTest : public ::testing::Test {
protected:
    void serve(ServerOptions options = ServerOptions()) {
        pipeName = qvtest::uniqueName("qvsrv");
        transport = std::make_shared<TPipeServer>(pipeName, options.maxInstances);
        auto handlerFactory = std::make_shared<qvTavrelEPIfSingletonFactory>(handler);
        auto processorFactory = std::make_shared<qvTavrelEPConcurrentProcessorFactory>(handlerFactory);
        server = std::make_shared<TConcurrentPipeServer>(
            transport, 3, options.frameLimit, processorFactory,
            options.protocolFactory ? options.protocolFactory : qvtransport::serverProtocolFactory(),
            options.waitTimeoutMs, options.writeTimeoutMs);
        server->setThreadFactory(options.threadFactory);
        server->serve();
    }
    void TearDown() override {
        if (server) {
            server->stop();
            server->join();
        }
    }

    // The accept group's task count once the server has placed every open connection.
    bool acceptGroupCountIs(uint64_t count) {
        return eventually([&] { return server->groupStates().at(0).taskCount == count; });
    }

    // Serves over a protocol that cannot write the reply of "disable" (waiting at `gate` first,
    // when given); `otherCalls` runs in every other call.
    std::shared_ptr<RefusingProtocolFactory> serveRefusingDisable(
        Gate* gate, std::function<void(const std::string&)> otherCalls = {}) {
        auto factory = std::make_shared<RefusingProtocolFactory>();
        factory->gate = gate;
        ServerOptions options;
        options.protocolFactory = factory;
        serve(options);
        handler->setHook([otherCalls](const char* name, RetStatus* status) {
            if (std::string(name) == "disable") {
                status->localizedTextDescription = "unwritable";
            } else if (otherCalls) {
                otherCalls(name);
            }
        });
        return factory;
    }

    void ping(ClientConnection& connection) { connection.client->pingServer(); }

    DiagnosticCapture diagnostics;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::string pipeName;
    std::shared_ptr<TPipeServer> transport;
    std::shared_ptr<TConcurrentPipeServer> server;
};

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bigEndian(uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// A call message of pingServer (versioned header, empty arguments) in a frame.
std::string pingFrame(int32_t seqid, int type = apache::thrift::protocol::T_CALL) {
    std::string body = bigEndian(0x80010000u | uint32_t(type)) + bigEndian(10) + "pingServer" +
                       bigEndian(uint32_t(seqid)) + std::string(1, '\0');
    return bigEndian(uint32_t(body.size())) + body;
}

// A call frame of a method whose arguments are one i32 (field 1), such as disable or commit.
std::string callFrame(const std::string& name, int32_t seqid) {
    std::string body = bigEndian(0x80010001u) + bigEndian(uint32_t(name.size())) + name + bigEndian(uint32_t(seqid)) +
                       std::string("\x08\x00\x01", 3) + bigEndian(7) + std::string(1, '\0');
    return bigEndian(uint32_t(body.size())) + body;
}

// Reads what the server sends on a raw pipe until it closes the connection.
std::string readUntilClosed(TPipe& pipe) {
    std::string received;
    uint8_t buffer[1024];
    try {
        for (;;) {
            uint32_t n = pipe.read(buffer, sizeof buffer);
            if (n == 0) {
                break;
            }
            received.append(reinterpret_cast<char*>(buffer), n);
        }
    } catch (const apache::thrift::transport::TTransportException& e) {
        if (e.getType() == apache::thrift::transport::TTransportException::TIMED_OUT) {
            received += "<still open>";
        }
    }
    return received;
}

std::shared_ptr<TPipe> openRaw(const std::string& name) {
    auto pipe = std::make_shared<TPipe>(name, 1000);
    pipe->open();
    pipe->setReadTimeout(qvtest::kGuardMs);
    pipe->setWriteTimeout(qvtest::kGuardMs);
    return pipe;
}

TEST_F(ServerTest, EveryMethodReachesTheHandlerWithItsArgumentsAndItsReplyTheCaller) {
    serve();
    HelperProcess client("server_client", {"every", pipeName});
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.wait(), 0);
    auto calls = handler->calls();
    ASSERT_EQ(calls.size(), 138u);
    EXPECT_EQ(calls.front(), "pingServer");
    EXPECT_EQ(calls[113], "configureVoltageLevel");
    EXPECT_EQ(calls.back(), "configurePulseVoltageLevelRange");
}

TEST_F(ServerTest, CallsOfOneConnectionRunSideBySideAndAnswerInTheOrderTheyFinish) {
    serve();
    Gate gate;
    handler->setHook([&](const char* name, RetStatus*) {
        if (std::string(name) == "configurePulseVoltageLevel") {
            gate.pass();
        }
    });
    HelperProcess client("server_client", {"parallel", pipeName});
    ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
    // The slow call holds its thread; the same connection's next call is read and answered.
    client.send("go");
    EXPECT_EQ(client.readLine(), "fast");
    gate.open();
    EXPECT_EQ(client.readLine(), "slow");
    EXPECT_EQ(client.readLine(), "done");
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(ServerTest, TheSixtyFourTaskBoundaryOpensASecondGroup) {
    serve();
    std::vector<std::unique_ptr<ClientConnection>> clients;
    for (int i = 0; i < 62; ++i) {
        clients.push_back(std::make_unique<ClientConnection>(pipeName));
    }
    ASSERT_TRUE(acceptGroupCountIs(64));
    EXPECT_EQ(server->groupStates().size(), 1u);

    clients.push_back(std::make_unique<ClientConnection>(pipeName));
    ASSERT_TRUE(eventually([&] { return server->groupStates().size() == 2; }));
    auto states = server->groupStates();
    EXPECT_EQ(states[0].taskCount, 64u);
    EXPECT_EQ(states[1].taskCount, 2u);
    EXPECT_GE(states[1].threads, 3u);
    ping(*clients.back());
    ping(*clients.front());

    // A closed connection frees its slot; the next connection goes back to the first group.
    clients.front().reset();
    ASSERT_TRUE(acceptGroupCountIs(63));
    clients.push_back(std::make_unique<ClientConnection>(pipeName));
    ASSERT_TRUE(acceptGroupCountIs(64));
    EXPECT_EQ(server->groupStates()[1].taskCount, 2u);
    ping(*clients.back());
}

// All instances the name may have serve clients: the server keeps serving them instead of
// stopping, a newcomer is told "busy" and waits, and accepting resumes once a connection closed.
TEST_F(ServerTest, AtTheInstanceLimitTheServerKeepsServingAndAcceptsAgainOnceAConnectionCloses) {
    ServerOptions options;
    options.maxInstances = 3;
    serve(options);
    std::vector<std::unique_ptr<ClientConnection>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<ClientConnection>(pipeName));
        ping(*clients.back());
    }
    const std::string qualified = qvtransport::qualifyPipeName(pipeName);
    HANDLE busy = CreateFileA(qualified.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(server->isStopped());
    for (auto& client : clients) {
        ping(*client);
    }

    clients.front().reset();
    ASSERT_TRUE(WaitNamedPipeA(qualified.c_str(), qvtest::kGuardMs)) << GetLastError();
    ClientConnection late(pipeName);
    ping(late);
    ping(*clients.back());
    EXPECT_FALSE(server->isStopped());
    EXPECT_EQ(diagnostics.count("ServerAcceptWatch accept failed"), 0u);
}

TEST_F(ServerTest, ThePoolGrowsWhileCallsRunAndShrinksWhenIdle) {
    ServerOptions options;
    options.waitTimeoutMs = 50;
    serve(options);
    Gate gate;
    handler->setHook([&](const char* name, RetStatus*) {
        if (std::string(name) == "configurePulseVoltageLevel") {
            gate.pass();
        }
    });
    const int kCalls = 5;
    std::vector<std::unique_ptr<ClientConnection>> clients;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        clients.push_back(std::make_unique<ClientConnection>(pipeName));
    }
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            RetStatus status;
            clients[i]->client->configurePulseVoltageLevel(status, Nulls_qvTavrel_ConfigurePulseVoltageLevel(), i,
                                                           "slow", 1.0);
        });
    }
    ASSERT_TRUE(eventually([&] { return gate.arrived() == kCalls; }));
    EXPECT_GT(server->groupStates()[0].threads, size_t(kCalls));
    // A waiting thread remains: a new client is accepted and served meanwhile.
    ClientConnection another(pipeName);
    ping(another);

    gate.open();
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(eventually([&] { return server->groupStates()[0].threads == 2; }));
}

struct BadFrame {
    const char* what;
    std::string bytes;
};

TEST_F(ServerTest, ABadFrameCostsOnlyItsOwnConnection) {
    serve();
    ClientConnection good(pipeName);
    ASSERT_TRUE(acceptGroupCountIs(3));
    const std::vector<BadFrame> cases = {
        {"one byte over the limit", bigEndian(0x10000001u) + "xyz"},
        {"length 0xFFFFFFFC", bigEndian(0xFFFFFFFCu) + "xyz"},
        {"length 0xFFFFFFFD", bigEndian(0xFFFFFFFDu)},
        {"length 0xFFFFFFFE", bigEndian(0xFFFFFFFEu) + "x"},
        {"length 0xFFFFFFFF", bigEndian(0xFFFFFFFFu) + "xyzw"},
        {"a zero-length frame", bigEndian(0)},
        {"a message type byte of 9", [] {
             std::string f = pingFrame(5);
             f[7] = 9;
             return f;
         }()},
        {"a reply sent to the server", pingFrame(6, apache::thrift::protocol::T_REPLY)},
        {"a name longer than its frame", bigEndian(12) + bigEndian(0x80010001u) + bigEndian(0x7FFFFFF0u) + "abcd"},
        {"a field type byte of 0x20", [] {
             std::string body = bigEndian(0x80010001u) + bigEndian(7) + "disable" + bigEndian(1) +
                                std::string("\x20\x00\x01\x00\x00\x00\x07\x00", 8);
             return bigEndian(uint32_t(body.size())) + body;
         }()},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.what);
        auto raw = openRaw(pipeName);
        ASSERT_TRUE(acceptGroupCountIs(4));
        raw->write(reinterpret_cast<const uint8_t*>(bad.bytes.data()), uint32_t(bad.bytes.size()));
        EXPECT_EQ(readUntilClosed(*raw), "");
        EXPECT_TRUE(acceptGroupCountIs(3));
        ping(good);
    }
    ClientConnection later(pipeName);
    ping(later);
    EXPECT_FALSE(server->isStopped());
}

// A call of `method` whose one field `fieldId` is a list that claims `count` elements of wire
// type `elementType`; `following` bytes follow it, then the frame ends.
std::string listClaimFrame(const std::string& method, int16_t fieldId, uint8_t elementType, uint32_t count,
                           uint32_t following = 8) {
    std::string body = bigEndian(0x80010001u) + bigEndian(uint32_t(method.size())) + method + bigEndian(1) +
                       std::string{'\x0F', char(fieldId >> 8), char(fieldId), char(elementType)} + bigEndian(count) +
                       std::string(following, '\x01');
    return bigEndian(uint32_t(body.size())) + body;
}

// Every list argument whose count a peer could make the server allocate, with counts of the
// wrong element type, counts whose size overflows 32 bits, and one-byte elements announced for
// a list of wider ones, as many as the rest of the frame holds (the wire's count fits, but the
// reader stores its own element type, so the list could never be read whole): each request
// costs only its own connection, and no allocation comes near what its list claims.
TEST_F(ServerTest, AListClaimingMoreThanItsFrameCostsOnlyItsConnectionAndIsNeverAllocated) {
    serve();
    ClientConnection good(pipeName);
    ping(good);
    ASSERT_TRUE(acceptGroupCountIs(3));
    struct Field {
        const char* method;
        int16_t id;
        bool wide;  // its elements are wider than a byte
    };
    const Field fields[] = {{"importAttributeConfigurationBuffer", 4, false}, {"writeFlashEEPROMBlock", 5, false},
                            {"getLastRetrievedMeasurement", 4, false},        {"createAdvancedSequence", 5, true},
                            {"setSequence", 4, true},                         {"setSequence", 5, true}};
    struct Claim {
        const char* what;
        uint8_t elementType;
        uint32_t count;
        uint32_t following;  // bytes after the count
        bool wideFieldsOnly;
    };
    const uint32_t kQuarterMiB = 256 * 1024;
    const Claim claims[] = {
        {"0x7FFFFFFF structs", apache::thrift::protocol::T_STRUCT, 0x7FFFFFFFu, 8, false},
        {"0x40000001 i32, 2^32 + 4 bytes", apache::thrift::protocol::T_I32, 0x40000001u, 8, false},
        {"0x2D000003 i32, above 2^31 bytes", apache::thrift::protocol::T_I32, 0x2D000003u, 8, false},
        {"0x20000001 doubles, 2^32 + 8 bytes", apache::thrift::protocol::T_DOUBLE, 0x20000001u, 8, false},
        {"as many bytes as follow (256 KiB)", apache::thrift::protocol::T_BYTE, kQuarterMiB, kQuarterMiB, true},
    };
    qvtest::armLargestAllocation(size_t(64) << 20);
    for (const auto& field : fields) {
        for (const auto& claim : claims) {
            if (claim.wideFieldsOnly && !field.wide) {
                continue;
            }
            SCOPED_TRACE(std::string(field.method) + " field " + std::to_string(field.id) + ": " + claim.what);
            auto raw = openRaw(pipeName);
            ASSERT_TRUE(acceptGroupCountIs(4));
            std::string frame =
                listClaimFrame(field.method, field.id, claim.elementType, claim.count, claim.following);
            raw->write(reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()));
            EXPECT_EQ(readUntilClosed(*raw), "");
            EXPECT_TRUE(acceptGroupCountIs(3));
            ping(good);
        }
    }
    const size_t largest = qvtest::largestAllocation();
    qvtest::disarmLargestAllocation();
    // The connections' own buffers, the largest holding a 256 KiB frame; a list of the smallest
    // claim above would take 512 MiB, and 256 Ki bytes sized as doubles 2 MiB.
    EXPECT_LT(largest, size_t(768) << 10);
    // None of the calls reached the handler.
    EXPECT_EQ(handler->calls().size(), handler->count("pingServer"));
    EXPECT_FALSE(server->isStopped());
}

TEST_F(ServerTest, AFrameAtTheLimitIsAcceptedAndAFrameSplitOverDeliveriesIsAssembled) {
    const std::string ping = pingFrame(1);
    ServerOptions options;
    options.frameLimit = ping.size() - 4;
    serve(options);
    auto raw = openRaw(pipeName);
    // Two pings back to back, each exactly at the limit, the second one split in its header.
    std::string twice = ping + pingFrame(2);
    raw->write(reinterpret_cast<const uint8_t*>(twice.data()), uint32_t(twice.size() - 9));
    ASSERT_TRUE(eventually([&] { return handler->count("pingServer") == 1; }));
    raw->write(reinterpret_cast<const uint8_t*>(twice.data()) + twice.size() - 9, 9);
    EXPECT_TRUE(eventually([&] { return handler->count("pingServer") == 2; }));
    // One byte more than the limit ends the connection.
    std::string over = bigEndian(uint32_t(ping.size() - 3)) + ping.substr(4) + "x";
    raw->write(reinterpret_cast<const uint8_t*>(over.data()), uint32_t(over.size()));
    std::string received = readUntilClosed(*raw);
    EXPECT_EQ(received.find("<still open>"), std::string::npos);
    EXPECT_EQ(handler->count("pingServer"), 2u);
}

TEST_F(ServerTest, AClientDyingMidFrameCostsOnlyItsConnection) {
    serve();
    ClientConnection good(pipeName);
    HelperProcess dying("server_client", {"partial", pipeName, hex(bigEndian(100) + "0123456789")});
    ASSERT_EQ(dying.readLine(), "sent");
    ASSERT_TRUE(acceptGroupCountIs(4));
    dying.kill();
    dying.wait();
    EXPECT_TRUE(acceptGroupCountIs(3));
    ping(good);
    ClientConnection later(pipeName);
    ping(later);
}

TEST_F(ServerTest, AClientStallingMidFrameStopsNeitherItsGroupNorTheAccepting) {
    serve();
    ClientConnection good(pipeName);
    HelperProcess stalling("server_client", {"partial", pipeName, hex(bigEndian(100) + "0123456789")});
    ASSERT_EQ(stalling.readLine(), "sent");
    ASSERT_TRUE(acceptGroupCountIs(4));
    // The stalled frame's connection shares the group with these.
    for (int i = 0; i < 3; ++i) {
        ping(good);
        ClientConnection newcomer(pipeName);
        ping(newcomer);
    }
    stalling.kill();
    stalling.wait();
    EXPECT_TRUE(acceptGroupCountIs(3));
}

TEST_F(ServerTest, AConnectionRemovedTwiceLeavesTheTaskCountExact) {
    serve();
    ClientConnection other(pipeName);
    // Two calls of one connection both fail after their requests were read: each schedules the
    // connection's removal.
    Gate bothIn;
    handler->setHook([&](const char* name, RetStatus*) {
        if (std::string(name) == "configurePulseVoltageLevel") {
            bothIn.pass();
            throw 42;
        }
    });
    {
        ClientConnection doomed(pipeName);
        ASSERT_TRUE(acceptGroupCountIs(4));
        auto call = [&] {
            RetStatus status;
            try {
                doomed.client->configurePulseVoltageLevel(status, Nulls_qvTavrel_ConfigurePulseVoltageLevel(), 1, "x", 1.0);
            } catch (...) {
            }
        };
        std::thread a(call), b(call);
        ASSERT_TRUE(eventually([&] { return bothIn.arrived() == 2; }));
        bothIn.open();
        a.join();
        b.join();
    }
    EXPECT_TRUE(eventually([&] {
        return diagnostics.count("IOMultiTask::removeIOTask connection is double dead") == 1;
    }));
    EXPECT_TRUE(acceptGroupCountIs(3));
    ping(other);
}

TEST_F(ServerTest, AReplyThatCannotBeSerialisedSendsNoBytes) {
    // Call 1's reply cannot be written; call 2, on the same connection, answers after that.
    std::atomic<int>* refusals = nullptr;
    auto factory = serveRefusingDisable(nullptr, [&](const std::string& name) {
        if (name == "commit") {
            eventually([&] { return refusals->load() == 1; });
        }
    });
    refusals = &factory->refusals;
    auto raw = openRaw(pipeName);
    std::string requests = callFrame("disable", 1) + callFrame("commit", 2);
    raw->write(reinterpret_cast<const uint8_t*>(requests.data()), uint32_t(requests.size()));
    std::string received = readUntilClosed(*raw);
    // Exactly one frame: the whole reply of call 2.
    ASSERT_GE(received.size(), 4u);
    uint32_t length = (uint32_t(uint8_t(received[0])) << 24) | (uint32_t(uint8_t(received[1])) << 16) |
                      (uint32_t(uint8_t(received[2])) << 8) | uint32_t(uint8_t(received[3]));
    ASSERT_EQ(received.size(), 4u + length);
    auto body = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(&received[4]), length, apache::thrift::transport::TMemoryBuffer::COPY);
    TBinaryProtocol protocol(body);
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid;
    protocol.readMessageBegin(name, type, seqid);
    EXPECT_EQ(name, "commit");
    EXPECT_EQ(type, apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(seqid, 2);
}

TEST_F(ServerTest, StopJoinsEveryThread) {
    serve();
    std::vector<std::unique_ptr<ClientConnection>> clients;
    for (int i = 0; i < 63; ++i) {
        clients.push_back(std::make_unique<ClientConnection>(pipeName));
    }
    ASSERT_TRUE(eventually([&] { return server->groupStates().size() == 2; }));
    ping(*clients.back());
    server->stop();
    server->join();
    EXPECT_TRUE(server->isStopped());
    for (auto& state : server->groupStates()) {
        EXPECT_EQ(state.threads, 0u);
        EXPECT_EQ(state.parkedThreads, 0u);
        EXPECT_TRUE(state.shutDown);
    }
    // The connections were let go.
    EXPECT_EQ(readUntilClosed(*clients.front()->pipe), "");
    EXPECT_EQ(readUntilClosed(*clients.back()->pipe), "");
    server.reset();
}

// A reply far larger than what the pipe holds: its write waits until the client reads.
constexpr size_t kHugeReply = 4u << 20;

void answerHuge(const char* name, RetStatus* status) {
    if (std::string(name) == "disable") {
        status->localizedTextDescription.assign(kHugeReply, 'x');
    }
}

TEST_F(ServerTest, AClientThatNeverReadsItsRepliesIsCutOffAfterTheWriteTimeOut) {
    ServerOptions options;
    options.writeTimeoutMs = 200;
    serve(options);
    handler->setHook(answerHuge);
    ClientConnection other(pipeName);
    auto stalled = openRaw(pipeName);
    ASSERT_TRUE(acceptGroupCountIs(4));
    const std::string request = callFrame("disable", 1);
    stalled->write(reinterpret_cast<const uint8_t*>(request.data()), uint32_t(request.size()));
    ASSERT_TRUE(eventually([&] { return handler->count("disable") == 1; }));
    ping(other);
    // The write gave up and the connection is gone; nobody else noticed.
    EXPECT_TRUE(acceptGroupCountIs(3));
    EXPECT_EQ(diagnostics.count("getOverlappedResultWithTimeout timed out"), 1u);
    ping(other);
    ClientConnection later(pipeName);
    ping(later);
    // The client finds the start of its reply, then the end of the stream.
    std::string received = readUntilClosed(*stalled);
    EXPECT_EQ(received.find("<still open>"), std::string::npos);
    EXPECT_LT(received.size(), kHugeReply);
    EXPECT_FALSE(server->isStopped());
}

// Reads exactly `length` bytes from a raw pipe; fewer when it ends first.
std::string readExactly(TPipe& pipe, size_t length) {
    std::string received;
    std::vector<uint8_t> buffer(64 * 1024);
    while (received.size() < length) {
        const uint32_t wanted = uint32_t(std::min(buffer.size(), length - received.size()));
        const uint32_t n = pipe.read(buffer.data(), wanted);
        if (n == 0) {
            break;
        }
        received.append(reinterpret_cast<char*>(buffer.data()), n);
    }
    return received;
}

uint32_t loadBigEndian(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A client that goes on sending requests while the reply to its first one waits for it to read:
// the connection's further requests wait unread, so it holds one writing thread instead of one
// thread for each request; the others are served. Once it reads, every request is answered.
TEST_F(ServerTest, AClientThatSendsRequestsButNeverReadsHoldsOneWritingThread) {
    serve();  // the design's write time-out: only the client's reading ends the write
    handler->setHook(answerHuge);
    ClientConnection other(pipeName);
    auto stalled = openRaw(pipeName);
    ASSERT_TRUE(acceptGroupCountIs(4));
    const std::string first = callFrame("disable", 1);
    stalled->write(reinterpret_cast<const uint8_t*>(first.data()), uint32_t(first.size()));
    // The reply's length has arrived: its write has begun, and the rest of it waits.
    const std::string length = readExactly(*stalled, 4);
    ASSERT_EQ(length.size(), 4u);
    const uint32_t firstReplySize = loadBigEndian(length, 0);
    ASSERT_GT(firstReplySize, kHugeReply);

    const int32_t kRequests = 20;
    std::string more;
    for (int32_t seqid = 2; seqid <= kRequests; ++seqid) {
        more += callFrame("disable", seqid);
    }
    stalled->write(reinterpret_cast<const uint8_t*>(more.data()), uint32_t(more.size()));
    for (int i = 0; i < 3; ++i) {
        ping(other);
    }
    ClientConnection later(pipeName);
    ping(later);
    EXPECT_EQ(handler->count("disable"), 1u);
    // The group's base threads, the writing one and those the pings needed, however many
    // requests wait (a thread for each of them would be more than 20).
    EXPECT_LT(server->groupStates().at(0).threads, 12u);

    // The client reads: each reply leaves whole, and the waiting requests are read and answered.
    std::vector<int32_t> answered;
    std::string body = readExactly(*stalled, firstReplySize);
    for (;;) {
        ASSERT_GE(body.size(), 22u);
        EXPECT_EQ(loadBigEndian(body, 0), 0x80010002u);
        EXPECT_EQ(body.substr(8, 7), "disable");
        answered.push_back(int32_t(loadBigEndian(body, 15)));
        if (answered.size() == size_t(kRequests)) {
            break;
        }
        const std::string next = readExactly(*stalled, 4);
        ASSERT_EQ(next.size(), 4u);
        body = readExactly(*stalled, loadBigEndian(next, 0));
    }
    std::sort(answered.begin(), answered.end());
    for (int32_t seqid = 1; seqid <= kRequests; ++seqid) {
        EXPECT_EQ(answered[size_t(seqid - 1)], seqid);
    }
    EXPECT_EQ(handler->count("disable"), size_t(kRequests));
    ping(other);
    EXPECT_FALSE(server->isStopped());
}

// A request that arrives while a reply is being written waits unread; when that reply then
// cannot be written, the connection ends, but only after the waiting request was answered.
TEST_F(ServerTest, ARequestSentWhileAReplyFailsIsAnsweredBeforeTheConnectionEnds) {
    Gate refusing;
    serveRefusingDisable(&refusing);
    auto raw = openRaw(pipeName);
    const std::string first = callFrame("disable", 1);
    raw->write(reinterpret_cast<const uint8_t*>(first.data()), uint32_t(first.size()));
    ASSERT_TRUE(eventually([&] { return refusing.inside() == 1; }));
    // Call 1's reply is being written: call 2 arrives meanwhile, then call 1's reply fails.
    const std::string second = callFrame("commit", 2);
    raw->write(reinterpret_cast<const uint8_t*>(second.data()), uint32_t(second.size()));
    refusing.open();
    const std::string received = readUntilClosed(*raw);
    ASSERT_GE(received.size(), 4u);
    const uint32_t length = loadBigEndian(received, 0);
    ASSERT_EQ(received.size(), 4u + length);
    EXPECT_EQ(loadBigEndian(received, 4), 0x80010002u);
    EXPECT_EQ(received.substr(12, 6), "commit");
    EXPECT_EQ(loadBigEndian(received, 18), 2u);
    EXPECT_EQ(handler->count("commit"), 1u);
}

TEST_F(ServerTest, StopEndsTheWriteToASuspendedClientAndJoinsEveryThread) {
    // The design's write time-out: only the stop can end the write.
    serve();
    handler->setHook(answerHuge);
    ClientConnection other(pipeName);
    HelperProcess suspended("server_client", {"partial", pipeName, hex(callFrame("disable", 1))});
    ASSERT_EQ(suspended.readLine(), "sent");
    ASSERT_EQ(::kill(suspended.pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return handler->count("disable") == 1; }));
    ping(other);
    server->stop();
    server->join();
    for (auto& state : server->groupStates()) {
        EXPECT_EQ(state.threads, 0u);
        EXPECT_EQ(state.parkedThreads, 0u);
    }
    EXPECT_EQ(diagnostics.count("getOverlappedResultWithTimeout interrupted"), 1u);
    server.reset();
    suspended.kill();
    suspended.wait();
}

TEST_F(ServerTest, AGroupWhoseFirstThreadCannotStartClosesItsConnectionAndTheNextOneIsServed) {
    auto threads = std::make_shared<qvtest::RationedThreadFactory>();
    ServerOptions options;
    options.threadFactory = threads;
    serve(options);
    std::vector<std::unique_ptr<ClientConnection>> clients;
    for (int i = 0; i < 62; ++i) {
        clients.push_back(std::make_unique<ClientConnection>(pipeName));
    }
    ASSERT_TRUE(acceptGroupCountIs(64));

    // The 63rd connection needs a new group, which gets no thread; so do the ones after it. Each
    // is closed, and its group goes again: a burst of refused starts leaves the list as it was.
    threads->left = 0;
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ClientConnection refused(pipeName);
        EXPECT_EQ(readUntilClosed(*refused.pipe), "");
        EXPECT_EQ(server->groupStates().size(), 1u);
        EXPECT_GE(threads->refused.load(), int(attempt));
        EXPECT_EQ(diagnostics.count("TConcurrentServer::add failed, dropping connection"), attempt);
    }
    EXPECT_FALSE(server->isStopped());
    ping(*clients.front());

    // Once threads start again, the next connection gets a group of its own.
    threads->left = 1 << 30;
    ClientConnection next(pipeName);
    ping(next);
    auto states = server->groupStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[1].shutDown);
    EXPECT_GE(states[1].threads, 3u);
    ping(*clients.back());
}

}  // namespace
