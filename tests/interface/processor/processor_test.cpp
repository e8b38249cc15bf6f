// The generated concurrent processor and the call context, over memory buffers: dispatch by
// name, the answers of each kind, what the lock handler is told, and the reply that cannot be
// written.
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/TConcurrentProcessor.h"
#include "transport/TRequestFrameBuffer.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using namespace qvTavrelThriftInterface;
using qvtransport::TConcurrentServerContext;
using qvtransport::TReplyFramedTransport;
using qvtransport::TRequestFrameBuffer;

// Writes down what the processor tells the lock handler.
class RecordingLockHandler : public TConcurrentServerContext {
public:
    // Each hook appends its own name and a space, so a test can compare the whole order of lock
    // calls as one string, for example "beginRead endRead beginWrite endWrite ".
    void beginRead() override { log += "beginRead "; }
    void endRead() override { log += "endRead "; }
    void beginWrite() override { log += "beginWrite "; }
    void endWrite() override { log += "endWrite "; }
    void holdReadLock() override { log += "holdReadLock "; }
    // ProcessorTest::process clears this before every request, so it only ever holds the calls
    // made for the latest one.
    std::string log;
};

// Only pingServer and configureVoltageLevel are overridden, and the channel name passed to
// configureVoltageLevel chooses whether it answers, throws or gives a reply that cannot be
// written.
class Handler : public qvTavrelEPNull {
public:
    void pingServer() override { ++pings; }
    void configureVoltageLevel(RetStatus& _return, const Nulls_qvTavrel_ConfigureVoltageLevel& nulls, const int32_t vi,
                               const std::string& channelName, const double level) override {
        // Records every argument it receives. Channel "ch1", vi 5, level 2.5 and a false
        // channelName null flag give "ch1/5/2.500000/set", because std::to_string prints six
        // decimals.
        seen = channelName + "/" + std::to_string(vi) + "/" + std::to_string(level) + "/" +
               (nulls.channelName ? "null" : "set");
        if (channelName == "throw") {
            throw std::runtime_error("the driver went away");
        }
        if (channelName == "throw-other") {
            // Throws a value that does not derive from std::exception, so it cannot take the
            // standard-exception path that produces an exception reply.
            throw 42;
        }
        _return.code = -7;
        // "unwritable" is the one string RefusingProtocol will not write, so the reply for that
        // channel fails while it is being serialised.
        _return.localizedTextDescription = channelName == "unwritable" ? "unwritable" : "text";
    }
    int pings = 0;
    std::string seen;
};

// A binary protocol that refuses to write one string, as a reply that cannot be serialised.
class RefusingProtocol : public TBinaryProtocol {
public:
    using TBinaryProtocol::TBinaryProtocol;
    // Only string writes are checked, so every other part of the reply goes through unchanged
    // until the refused text is reached.
    uint32_t writeString_virt(const std::string& str) override {
        if (str == "unwritable") {
            throw TProtocolException(TProtocolException::UNKNOWN, "cannot write this");
        }
        return TBinaryProtocol::writeString_virt(str);
    }
};

// Builds one binary-protocol message without a frame: the header, whatever the callback writes,
// then the end. The returned bytes are what process() hands in as a frame.
std::string message(const std::string& name, TMessageType type, int32_t seqid,
                    const std::function<void(TProtocol&)>& body) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    protocol.writeMessageBegin(name, type, seqid);
    body(protocol);
    protocol.writeMessageEnd();
    return buffer->getBufferAsString();
}

// Writes an argument struct holding only its stop marker. It serves both for pingServer, which
// takes no arguments, and for names the service does not have.
std::string emptyArgs(const std::string& name, TMessageType type, int32_t seqid) {
    return message(name, type, seqid, [](TProtocol& p) {
        p.writeStructBegin("args");
        p.writeFieldStop();
        p.writeStructEnd();
    });
}

// The generated _pargs record holds pointers, so the locals it points to must live until
// args.write returns. vi 5 and level 2.5 are fixed; only the channel and seqid change between
// calls.
std::string voltageCall(const std::string& channel, int32_t seqid = 11) {
    return message("configureVoltageLevel", apache::thrift::protocol::T_CALL, seqid, [&](TProtocol& p) {
        Nulls_qvTavrel_ConfigureVoltageLevel nulls;
        // A false null flag is what makes Handler record "set" at the end of seen.
        nulls.channelName = false;
        int32_t vi = 5;
        double level = 2.5;
        qvTavrelEP_configureVoltageLevel_pargs args;
        args.nulls = &nulls;
        args.vi = &vi;
        args.channelName = &channel;
        args.level = &level;
        args.write(&p);
    });
}

// One frame taken from the wire. Its header is already parsed, and body stays positioned just
// after that header, ready for the result or exception struct.
struct Reply {
    std::string name;
    TMessageType type;
    int32_t seqid;
    std::shared_ptr<TMemoryBuffer> body;
};

class ProcessorTest : public ::testing::Test {
protected:
    // The request is stored in a member so its bytes stay alive for the whole process call,
    // whatever observeFrame does with the pointer.
    bool process(const std::string& request) {
        frame = request;
        input->observeFrame(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
        lock.log.clear();
        return processor->process(inputProtocol, outputProtocol, &lock, nullptr);
    }

    // The frames written to the wire so far, each checked for its length.
    std::vector<Reply> replies() {
        std::string bytes = wire->getBufferAsString();
        std::vector<Reply> result;
        size_t at = 0;
        while (at < bytes.size()) {
            EXPECT_GE(bytes.size() - at, 4u);
            // Each frame starts with a four-byte big-endian length, so bytes 00 00 01 02 give 258,
            // and the body follows.
            uint32_t length = (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                              (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
            // These are EXPECT checks rather than ASSERT, because gtest's ASSERT macros can only
            // be used in functions that return void.
            EXPECT_LE(at + 4 + length, bytes.size());
            Reply reply;
            // COPY gives each Reply its own bytes, which stay valid after the local string is
            // gone.
            reply.body = std::make_shared<TMemoryBuffer>(
                reinterpret_cast<uint8_t*>(&bytes[at + 4]), length, TMemoryBuffer::COPY);
            TBinaryProtocol protocol(reply.body);
            // Only the message header is read here; the rest of the body is left for the test to
            // decode.
            protocol.readMessageBegin(reply.name, reply.type, reply.seqid);
            result.push_back(reply);
            at += 4 + length;
        }
        return result;
    }

    // The text of the application exception in a reply, read as written (field 1), whole;
    // the reply is left unread.
    static std::string applicationText(const Reply& reply) {
        // Reads a copy of the unread bytes, so the Reply's buffer keeps its position and
        // applicationException can still read it afterwards.
        std::string unread = reply.body->getBufferAsString();
        TBinaryProtocol protocol(std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&unread[0]),
                                                                 uint32_t(unread.size()), TMemoryBuffer::COPY));
        std::string name;
        apache::thrift::protocol::TType type;
        int16_t id;
        protocol.readStructBegin(name);
        protocol.readFieldBegin(name, type, id);
        EXPECT_EQ(type, apache::thrift::protocol::T_STRING);
        EXPECT_EQ(id, 1);
        std::string text;
        // The text is read whole, so a NUL inside a method name survives into the comparison.
        protocol.readString(text);
        return text;
    }

    // Reads from the reply's own buffer and uses it up, so this must come after any
    // applicationText call on the same reply.
    static TApplicationException applicationException(const Reply& reply) {
        TBinaryProtocol protocol(reply.body);
        TApplicationException x;
        x.read(&protocol);
        return x;
    }

    // gtest builds a new fixture for each test, so handler counts, the wire and the lock log all
    // start empty.
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    std::shared_ptr<qvTavrelEPConcurrentProcessor> processor = std::make_shared<qvTavrelEPConcurrentProcessor>(handler);
    std::shared_ptr<TRequestFrameBuffer> input = std::make_shared<TRequestFrameBuffer>(nQVKRRemote100::thriftConfiguration());
    std::shared_ptr<TProtocol> inputProtocol = std::make_shared<TBinaryProtocol>(input);
    // Replies pass through the framed transport into this memory buffer, so replies() sees exactly
    // the bytes the processor sent.
    std::shared_ptr<TMemoryBuffer> wire = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TReplyFramedTransport> framed = std::make_shared<TReplyFramedTransport>(wire);
    // Every test writes through RefusingProtocol, but only the text "unwritable" ever makes a
    // write fail.
    std::shared_ptr<TProtocol> outputProtocol = std::make_shared<RefusingProtocol>(framed);
    RecordingLockHandler lock;
    std::string frame;
};

TEST_F(ProcessorTest, ACallIsReadRunWithTheReadLockGivenUpAndAnsweredOnce) {
    ASSERT_TRUE(process(voltageCall("ch1", 11)));
    EXPECT_EQ(handler->seen, "ch1/5/2.500000/set");
    // The read lock is taken while the request is parsed and given up before the handler runs; the
    // reply is written under the write lock.
    EXPECT_EQ(lock.log, "beginRead endRead beginWrite endWrite ");
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "configureVoltageLevel");
    EXPECT_EQ(r[0].type, apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(r[0].seqid, 11);
    RetStatus status;
    qvTavrelEP_configureVoltageLevel_presult result;
    result.success = &status;
    TBinaryProtocol protocol(r[0].body);
    // Reads the result into status; __isset.success shows that the reply carried the success
    // field.
    result.read(&protocol);
    EXPECT_TRUE(result.__isset.success);
    EXPECT_EQ(status.code, -7);
    EXPECT_EQ(status.localizedTextDescription, "text");
}

TEST_F(ProcessorTest, TheNameMapHoldsEveryMethodExactly) {
    // 138 entries, one per service operation; the three count() lookups confirm names are matched
    // exactly, each found once.
    EXPECT_EQ(processor->processMap().size(), 138u);
    EXPECT_EQ(processor->processMap().count("self_test"), 1u);
    EXPECT_EQ(processor->processMap().count("gvMeasureMultipleWithCompliance"), 1u);
    EXPECT_EQ(processor->processMap().count("configurePulseVoltageLevelRange"), 1u);
}

TEST_F(ProcessorTest, ANameNotInTheMapGetsAnExceptionReplyAndTheConnectionGoesOn) {
    // A name holding a NUL comes back whole, in the reply's name and in its text.
    const std::vector<std::string> names = {"PingServer", "pingserver", "", std::string("pingServer\0", 11),
                                            std::string("\0ping", 5)};
    for (const std::string& name : names) {
        // The wire is reset on each pass, so replies() sees only this name's frame.
        wire->resetBuffer();
        ASSERT_TRUE(process(emptyArgs(name, apache::thrift::protocol::T_CALL, 7))) << name;
        EXPECT_EQ(lock.log, "beginRead endRead beginWrite endWrite ");
        auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].name, name);
        EXPECT_EQ(r[0].type, apache::thrift::protocol::T_EXCEPTION);
        EXPECT_EQ(r[0].seqid, 7);
        // A name that contains '\0' is kept whole by std::string concatenation, so the comparison
        // covers every byte.
        EXPECT_EQ(applicationText(r[0]), "Invalid method name: '" + name + "'");
        EXPECT_EQ(applicationException(r[0]).getType(), TApplicationException::UNKNOWN_METHOD);
    }
    EXPECT_EQ(handler->pings, 0);
    // After five unknown names the same processor still dispatches pingServer, and pings goes from
    // 0 to 1.
    ASSERT_TRUE(process(emptyArgs("pingServer", apache::thrift::protocol::T_CALL, 8)));
    EXPECT_EQ(handler->pings, 1);
}

TEST_F(ProcessorTest, AOneWayCallIsAnsweredLikeACall) {
    ASSERT_TRUE(process(emptyArgs("pingServer", apache::thrift::protocol::T_ONEWAY, 9)));
    EXPECT_EQ(handler->pings, 1);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    // A one-way call still gets a T_REPLY frame that carries the request's seqid, 9.
    EXPECT_EQ(r[0].type, apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(r[0].seqid, 9);
}

TEST_F(ProcessorTest, AMessageThatIsNoCallKeepsTheReadLockAndGetsNoAnswer) {
    for (auto type : {apache::thrift::protocol::T_REPLY, apache::thrift::protocol::T_EXCEPTION}) {
        EXPECT_FALSE(process(emptyArgs("pingServer", type, 3)));
        // process returns false, holdReadLock is called inside the read section, and the handler
        // is never reached.
        EXPECT_EQ(lock.log, "beginRead holdReadLock endRead ");
    }
    // A type byte that is no message type at all (old-style header): refused the same way.
    std::string request = emptyArgs("pingServer", apache::thrift::protocol::T_CALL, 3);
    // Builds an old-style header by hand: a four-byte length of 10 for "pingServer", the name, a
    // type byte of 9, seqid 3, and then the stop byte that ends the empty arguments.
    std::string unversioned = std::string("\0\0\0\x0a", 4) + "pingServer" + std::string("\x09\0\0\0\x03", 5) +
                              request.substr(request.size() - 1);
    EXPECT_FALSE(process(unversioned));
    EXPECT_EQ(handler->pings, 0);
    EXPECT_TRUE(replies().empty());
}

TEST_F(ProcessorTest, AHandlerThatThrowsAStandardExceptionGetsAnExceptionReply) {
    ASSERT_TRUE(process(voltageCall("throw", 21)));
    EXPECT_EQ(lock.log, "beginRead endRead beginWrite endWrite ");
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "configureVoltageLevel");
    EXPECT_EQ(r[0].type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(r[0].seqid, 21);
    // The standard exception becomes a T_EXCEPTION of type UNKNOWN whose text is what(), and
    // process still returns true.
    auto x = applicationException(r[0]);
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
    EXPECT_EQ(std::string(x.what()), "the driver went away");
}

TEST_F(ProcessorTest, AnythingElseAHandlerThrowsPassesOutWithNothingWritten) {
    EXPECT_ANY_THROW(process(voltageCall("throw-other")));
    // The log ends at endRead: no write lock is taken and nothing reaches the wire.
    EXPECT_EQ(lock.log, "beginRead endRead ");
    EXPECT_TRUE(replies().empty());
}

TEST_F(ProcessorTest, ArgumentsCutShortKeepTheReadLock) {
    std::string call = voltageCall("ch1");
    // Cutting the last six bytes ends the frame inside the arguments, so reading them throws
    // TTransportException before the handler runs.
    EXPECT_THROW(process(call.substr(0, call.size() - 6)), TTransportException);
    EXPECT_EQ(lock.log, "beginRead holdReadLock endRead ");
    EXPECT_TRUE(replies().empty());
}

TEST_F(ProcessorTest, AStringLongerThanItsFrameFailsWithoutAllocatingIt) {
    // Field 3 (channelName) announces 0x7FFFFFF0 bytes in a frame of a few dozen.
    std::string request = message("configureVoltageLevel", apache::thrift::protocol::T_CALL, 1, [](TProtocol& p) {
        p.writeStructBegin("args");
        p.writeFieldBegin("channelName", apache::thrift::protocol::T_STRING, 3);
        // The message ends right after this length, so the announced string would run far past the
        // end of the frame.
        p.writeI32(0x7FFFFFF0);
    });
    EXPECT_THROW(process(request), TTransportException);
    EXPECT_EQ(lock.log, "beginRead holdReadLock endRead ");
}

TEST_F(ProcessorTest, AReplyThatCannotBeWrittenLeavesNothingBehind) {
    EXPECT_THROW(process(voltageCall("unwritable", 31)), TProtocolException);
    // holdReadLock appears inside the write section, and replies() finds nothing, so none of the
    // partial reply reached the wire.
    EXPECT_EQ(lock.log, "beginRead endRead beginWrite holdReadLock endWrite ");
    EXPECT_TRUE(replies().empty());
    // The next reply on the connection leaves as one whole frame of its own.
    ASSERT_TRUE(process(voltageCall("ch2", 32)));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "configureVoltageLevel");
    EXPECT_EQ(r[0].seqid, 32);
}

TEST(MessageHeaderCheck, OnlyTheFourMessageTypesPass) {
    auto versioned = [](uint8_t type) {
        // Versioned header: bytes 0x80 0x01, a zero byte, the type byte, then a name length of 0
        // and seqid 1.
        std::string h("\x80\x01\x00", 3);
        h += char(type);
        return h + std::string("\0\0\0\0\0\0\0\1", 8);
    };
    // Old-style header: a name length of 1, the name "x", the type byte, then seqid 1.
    auto old = [](int8_t type) { return std::string("\0\0\0\1x", 5) + char(type) + std::string("\0\0\0\1", 4); };
    auto check = [](const std::string& h) {
        return qvtransport::hasKnownMessageType(reinterpret_cast<const uint8_t*>(h.data()), uint32_t(h.size()));
    };
    for (int type = 1; type <= 4; ++type) {
        EXPECT_TRUE(check(versioned(uint8_t(type)))) << type;
        EXPECT_TRUE(check(old(int8_t(type)))) << type;
    }
    // Types 1 to 4 are call, reply, exception and one-way. 0xFF is passed to old() as int8_t -1,
    // so a negative type byte is refused too.
    for (int type : {0, 5, 9, 0x7F, 0xFF}) {
        EXPECT_FALSE(check(versioned(uint8_t(type)))) << type;
        EXPECT_FALSE(check(old(int8_t(type)))) << type;
    }
    // Headers the protocol's reader refuses by itself are left to it.
    EXPECT_TRUE(check(std::string("\x80\x02\x00\x09", 4)));
    EXPECT_TRUE(check(std::string("\0\0\0\x10pingServer", 14)));
    EXPECT_TRUE(check(std::string("\0\0", 2)));
}

}  // namespace
