// The concurrent client over a socket pair. The test thread plays the server: it reads the call
// frames that the client writes and answers with chosen messages, while the calls run on
// threads of their own.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "interface/qvTavrelEP.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "tests/interface/support/wirebytes.h"
#include "tests/support/guard.h"

using namespace qvTavrelThriftInterface;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using qvwire::hex;
using qvwire::toHex;

namespace {

const char* const kDeadClient = "this client died on another thread, and is now in an unusable state";
// Safety net only: no verdict depends on it.
const int kReceiveTimeoutMs = qvtest::kGuardMs;

struct Message {
    std::string name;
    TMessageType type = apache::thrift::protocol::T_CALL;
    int32_t seqid = 0;
    std::string frame;  // the whole frame: length and body
    std::string body;   // the message without its frame length
};

std::string bigEndian32(uint32_t n)
{
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

// A message body: header, then whatever writeStruct writes, then the message end.
std::string messageBody(const std::string& name, TMessageType type, int32_t seqid,
                        const std::function<void(TProtocol*)>& writeStruct)
{
    qvwire::Wire wire;
    wire.protocol->writeMessageBegin(name, type, seqid);
    writeStruct(wire.protocol.get());
    wire.protocol->writeMessageEnd();
    return wire.bytes();
}

// The struct of a reply: field 0 `success` holding the record.
template <class Record>
std::function<void(TProtocol*)> success(const Record& record)
{
    return [record](TProtocol* p) {
        p->writeStructBegin("result");
        p->writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
        record.write(p);
        p->writeFieldEnd();
        p->writeFieldStop();
        p->writeStructEnd();
    };
}

std::function<void(TProtocol*)> emptyStruct()
{
    return [](TProtocol* p) {
        p->writeStructBegin("result");
        p->writeFieldStop();
        p->writeStructEnd();
    };
}

std::function<void(TProtocol*)> rawStruct(const std::string& hexText)
{
    std::string bytes = hex(hexText);
    return [bytes](TProtocol* p) {
        p->getTransport()->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
    };
}

RetStatus status(int32_t code, const std::string& text = std::string())
{
    RetStatus s;
    s.code = code;
    s.localizedTextDescription = text;
    return s;
}

// One connection: the client end with its framed transport, binary protocol and concurrent
// client, and the server end played by the test.
class Connection {
public:
    Connection()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        auto config = nQVKRRemote100::thriftConfiguration();
        clientSocket_ = std::make_shared<TSocket>(fds[0], config);
        peerSocket_ = std::make_shared<TSocket>(fds[1], config);
        peerFd_ = fds[1];
        clientSocket_->setRecvTimeout(kReceiveTimeoutMs);
        peerSocket_->setRecvTimeout(kReceiveTimeoutMs);
        transport_ = std::make_shared<TFramedTransport>(clientSocket_, config);
        protocol_ = std::make_shared<TBinaryProtocol>(transport_);
        client_ = std::make_shared<qvTavrelEPConcurrentClient>(protocol_);
    }

    qvTavrelEPConcurrentClient& client() { return *client_; }
    // The client's own protocol, to look at what the client left unread.
    TProtocol& clientProtocol() { return *protocol_; }

    // The server side: reads one frame that the client wrote.
    Message receive()
    {
        Message m;
        uint8_t length[4];
        peerSocket_->readAll(length, 4);
        uint32_t n = (uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) | (uint32_t(length[2]) << 8) |
                     uint32_t(length[3]);
        m.body.resize(n);
        peerSocket_->readAll(reinterpret_cast<uint8_t*>(&m.body[0]), n);
        m.frame = bigEndian32(n) + m.body;
        qvwire::Wire wire(m.body);
        wire.protocol->readMessageBegin(m.name, m.type, m.seqid);
        return m;
    }

    // Reads the argument record of a received call.
    template <class Args>
    Args arguments(const Message& m)
    {
        qvwire::Wire wire(m.body);
        std::string name;
        TMessageType type;
        int32_t seqid;
        wire.protocol->readMessageBegin(name, type, seqid);
        Args args;
        args.read(wire.protocol.get());
        return args;
    }

    // The server side: writes one frame.
    void send(const std::string& body)
    {
        std::string frame = bigEndian32(static_cast<uint32_t>(body.size())) + body;
        peerSocket_->write(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
    }

    template <class Record>
    void reply(const Message& call, const Record& record)
    {
        send(messageBody(call.name, apache::thrift::protocol::T_REPLY, call.seqid, success(record)));
    }

    // True when the client has written nothing that the server has not read.
    bool nothingWritten()
    {
        char c;
        ssize_t n = ::recv(peerFd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void closeServerEnd() { peerSocket_->close(); }

private:
    std::shared_ptr<TSocket> clientSocket_;
    std::shared_ptr<TSocket> peerSocket_;
    int peerFd_ = -1;
    std::shared_ptr<TFramedTransport> transport_;
    std::shared_ptr<TBinaryProtocol> protocol_;
    std::shared_ptr<qvTavrelEPConcurrentClient> client_;
};

template <class F>
auto onThread(F f)
{
    return std::async(std::launch::async, std::move(f));
}

// Runs f and returns the description of what it threw ("" when it returned).
template <class Future>
std::string outcome(Future& future)
{
    try {
        future.get();
        return "";
    } catch (const TApplicationException& e) {
        return "TApplicationException(" + std::to_string(e.getType()) + "): " + e.what();
    } catch (const TProtocolException& e) {
        return "TProtocolException(" + std::to_string(e.getType()) + "): " + e.what();
    } catch (const TTransportException& e) {
        return "TTransportException(" + std::to_string(e.getType()) + "): " + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    }
}

const std::string kDeadClientOutcome = std::string("TTransportException(1): ") + kDeadClient;

// A call of abort, the simplest method with a RetStatus result.
std::future<RetStatus> callAbort(qvTavrelEPConcurrentClient& client, int32_t vi = 7)
{
    return onThread([&client, vi] {
        RetStatus r;
        client.abort(r, vi);
        return r;
    });
}

// After the client became unusable, a new call fails at once and writes nothing.
void expectUnusable(Connection& c)
{
    try {
        c.client().pingServer();
        ADD_FAILURE() << "the call succeeded on an unusable client";
    } catch (const TTransportException& e) {
        EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
        EXPECT_STREQ(e.what(), kDeadClient);
    }
    EXPECT_TRUE(c.nothingWritten());
}

}  // namespace

TEST(ConcurrentClient, WritesEachCallAsOneFrameAndReturnsTheReply)
{
    Connection c;
    auto call = onThread([&] {
        Nulls_qvTavrel_ConfigureOutputResistance nulls;
        RetStatus r;
        c.client().configureOutputResistance(r, nulls, 7, "0", 1.5);
        return r;
    });
    Message m = c.receive();
    EXPECT_EQ(m.name, "configureOutputResistance");
    EXPECT_EQ(m.type, apache::thrift::protocol::T_CALL);
    // frame length, strict header (version 1, type call), name, sequence id, arguments
    std::string expected = bigEndian32(4 + 4 + 25 + 4 + 35) + hex("80 01 00 01 00 00 00 19") +
                           "configureOutputResistance" + bigEndian32(static_cast<uint32_t>(m.seqid)) +
                           hex("0C 00 01 02 00 01 00 00 08 00 02 00 00 00 07 0B 00 03 00 00 00 01 30"
                               " 04 00 04 3F F8 00 00 00 00 00 00 00");
    EXPECT_EQ(toHex(m.frame), toHex(expected));

    c.reply(m, status(0x3FFA0001, "a warning"));
    RetStatus r = call.get();
    EXPECT_EQ(r.code, 0x3FFA0001);
    EXPECT_EQ(r.localizedTextDescription, "a warning");
    EXPECT_TRUE(r.__isset.code);

    // pingServer: an empty argument struct and an empty reply struct.
    auto ping = onThread([&] { c.client().pingServer(); });
    Message p = c.receive();
    EXPECT_EQ(toHex(p.body), toHex(hex("80 01 00 01 00 00 00 0A") + "pingServer" +
                                   bigEndian32(static_cast<uint32_t>(p.seqid)) + hex("00")));
    EXPECT_NE(p.seqid, m.seqid);
    c.send(messageBody("pingServer", apache::thrift::protocol::T_REPLY, p.seqid, emptyStruct()));
    EXPECT_EQ(outcome(ping), "");
}

// Several threads call at once; the server answers in the reverse order. Each reply reaches
// the call that it answers, whichever thread happens to read it.
TEST(ConcurrentClient, RepliesOutOfOrderReachTheirCallers)
{
    Connection c;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int kInt32Calls = 4;
        std::vector<std::future<Ret_qvTavrel_GetAttributeViInt32>> ints;
        for (int i = 0; i < kInt32Calls; ++i) {
            ints.push_back(onThread([&c, i] {
                Nulls_qvTavrel_GetAttributeViInt32 nulls;
                Ret_qvTavrel_GetAttributeViInt32 r;
                c.client().getAttributeViInt32(r, nulls, 100 + i, "0", 1250000 + i);
                return r;
            }));
        }
        auto name = onThread([&c] {
            Nulls_qvTavrel_GetChannelName nulls;
            Ret_qvTavrel_GetChannelName r;
            c.client().getChannelName(r, nulls, 200, 1, 16);
            return r;
        });
        auto ping = onThread([&c] { c.client().pingServer(); });

        std::vector<Message> calls;
        for (int i = 0; i < kInt32Calls + 2; ++i) {
            calls.push_back(c.receive());
        }
        std::reverse(calls.begin(), calls.end());
        for (const Message& m : calls) {
            if (m.name == "getAttributeViInt32") {
                auto args = c.arguments<qvTavrelEP_getAttributeViInt32_args>(m);
                Ret_qvTavrel_GetAttributeViInt32 r;
                r.value = args.vi * 1000 + args.attribute % 10;
                c.reply(m, r);
            } else if (m.name == "getChannelName") {
                Ret_qvTavrel_GetChannelName r;
                r.name = {'C', 'H', '1', 0};
                c.reply(m, r);
            } else {
                ASSERT_EQ(m.name, "pingServer");
                c.send(messageBody(m.name, apache::thrift::protocol::T_REPLY, m.seqid, emptyStruct()));
            }
        }
        for (int i = 0; i < kInt32Calls; ++i) {
            EXPECT_EQ(ints[i].get().value, (100 + i) * 1000 + i);
        }
        EXPECT_EQ(name.get().name, (std::vector<int8_t>{'C', 'H', '1', 0}));
        EXPECT_EQ(outcome(ping), "");
    }
}

TEST(ConcurrentClient, ExceptionReplyLeavesTheClientUsable)
{
    Connection c;
    // the server's answer to a name it does not serve, and to a handler that threw; the
    // reply's name is not compared
    const std::vector<std::pair<std::string, TApplicationException>> replies = {
        {"abort", TApplicationException(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'abort'")},
        {"anotherName", TApplicationException(TApplicationException::UNKNOWN, "handler failed")},
    };
    for (const auto& reply : replies) {
        auto call = callAbort(c.client());
        Message m = c.receive();
        c.send(messageBody(reply.first, apache::thrift::protocol::T_EXCEPTION, m.seqid,
                           [&](TProtocol* p) { reply.second.write(p); }));
        try {
            call.get();
            ADD_FAILURE() << "no exception";
        } catch (const TApplicationException& e) {
            EXPECT_EQ(e.getType(), reply.second.getType());
            EXPECT_STREQ(e.what(), reply.second.what());
        }
        // the next call on the same client succeeds
        auto next = callAbort(c.client());
        Message n = c.receive();
        c.reply(n, status(-5, "x"));
        EXPECT_EQ(next.get().code, -5);
    }
}

// A message with the call's sequence id that is not this call's reply makes the client
// unusable: the call fails, and every later call fails at once.
TEST(ConcurrentClient, MessageThatIsNotThisCallsReplyMakesTheClientUnusable)
{
    const std::string kInvalidData = "TProtocolException(1): TProtocolException: Invalid data";
    struct Case {
        const char* what;
        std::string name;  // empty: the call's own name
        TMessageType type;
        std::function<void(TProtocol*)> body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"reply with another name", "configureVoltageLevel", apache::thrift::protocol::T_REPLY,
         success(status(0)), kInvalidData},
        {"call with the right name", "", apache::thrift::protocol::T_CALL, success(status(0)), kInvalidData},
        {"call with another name", "initiate", apache::thrift::protocol::T_CALL, success(status(0)), kInvalidData},
        {"oneway with the right name", "", apache::thrift::protocol::T_ONEWAY, success(status(0)), kInvalidData},
        {"oneway with another name", "x", apache::thrift::protocol::T_ONEWAY, emptyStruct(), kInvalidData},
        {"reply without success", "", apache::thrift::protocol::T_REPLY, rawStruct("08 00 01 00 00 00 00 00"),
         "TApplicationException(5): abort failed: unknown result"},
        {"reply whose field 0 is not a struct", "", apache::thrift::protocol::T_REPLY,
         rawStruct("08 00 00 00 00 00 00 00"), "TApplicationException(5): abort failed: unknown result"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Connection c;
        auto call = callAbort(c.client());
        Message m = c.receive();
        c.send(messageBody(k.name.empty() ? m.name : k.name, k.type, m.seqid, k.body));
        // A frame that follows on the connection stays where it is: the failed call must not
        // take it as its result.
        c.send(messageBody("abort", apache::thrift::protocol::T_REPLY, m.seqid, success(status(42))));
        EXPECT_EQ(outcome(call), k.expected);

        std::string name;
        TMessageType type;
        int32_t seqid;
        c.clientProtocol().readMessageBegin(name, type, seqid);
        EXPECT_EQ(name, "abort");
        EXPECT_EQ(type, apache::thrift::protocol::T_REPLY);
        EXPECT_EQ(seqid, m.seqid);

        expectUnusable(c);
    }
}

TEST(ConcurrentClient, ReplyWithAnUnknownSequenceIdFailsEveryWaitingCall)
{
    Connection c;
    auto first = callAbort(c.client(), 1);
    auto second = callAbort(c.client(), 2);
    Message a = c.receive();
    Message b = c.receive();
    int32_t unknown = 12345;
    while (unknown == a.seqid || unknown == b.seqid) {
        ++unknown;
    }
    c.send(messageBody("abort", apache::thrift::protocol::T_REPLY, unknown, success(status(0))));

    std::multiset<std::string> outcomes = {outcome(first), outcome(second)};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"TApplicationException(4): server sent a bad seqid",
                                                    kDeadClientOutcome}));
    expectUnusable(c);
}

TEST(ConcurrentClient, TransportFailureWhileReadingFailsEveryWaitingCall)
{
    Connection c;
    auto first = callAbort(c.client(), 1);
    auto second = callAbort(c.client(), 2);
    c.receive();
    c.receive();
    c.closeServerEnd();

    // One call reads and meets the end of the stream; the other sleeps and is woken dead.
    std::vector<std::string> outcomes = {outcome(first), outcome(second)};
    if (outcomes[0] == kDeadClientOutcome) {
        std::swap(outcomes[0], outcomes[1]);
    }
    EXPECT_EQ(outcomes[0], "TTransportException(" + std::to_string(TTransportException::END_OF_FILE) +
                               "): No more data to read.");
    EXPECT_EQ(outcomes[1], kDeadClientOutcome);

    try {
        c.client().pingServer();
        ADD_FAILURE() << "the call succeeded on an unusable client";
    } catch (const TTransportException& e) {
        EXPECT_STREQ(e.what(), kDeadClient);
    }
}

TEST(ConcurrentClient, PingServerAcceptsAnyReplyStruct)
{
    Connection c;
    for (const char* body : {"00", "0C 00 00 08 00 01 00 00 00 01 00 08 00 05 00 00 00 02 00"}) {
        SCOPED_TRACE(body);
        auto ping = onThread([&c] { c.client().pingServer(); });
        Message m = c.receive();
        c.send(messageBody("pingServer", apache::thrift::protocol::T_REPLY, m.seqid, rawStruct(body)));
        EXPECT_EQ(outcome(ping), "");
    }
}
