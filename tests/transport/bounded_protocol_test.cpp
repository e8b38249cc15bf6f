// The binary protocol of both ends, reading what a peer sends: type bytes outside the protocol's
// value types and container counts that the rest of the message cannot hold are refused before
// anything is stored or allocated; what does fit is read as Thrift's binary protocol reads it.
// On the client side the framed transport bounds each reply by its own frame.
#include "interface/qvTavrelEP.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/TBoundedBinaryProtocol.h"
#include "transport/TBoundedFramedTransport.h"
#include "transport/TRequestFrameBuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using qvtransport::TBoundedBinaryProtocol;
using qvtransport::TBoundedFramedTransport;
using qvtransport::TRequestFrameBuffer;
using namespace qvTavrelThriftInterface;

std::string be32(uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// One request frame's bytes read as the server reads them.
struct Frame {
    explicit Frame(std::string data) : bytes(std::move(data)) {
        buffer->observeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    }
    std::string bytes;
    std::shared_ptr<TRequestFrameBuffer> buffer =
        std::make_shared<TRequestFrameBuffer>(nQVKRRemote100::thriftConfiguration());
    TBoundedBinaryProtocol protocol{buffer};
};

// The type of the protocol exception that reading `body` as setSequence's arguments raises, or
// -1 when it reads without one.
int argumentsFailure(const std::string& body) {
    Frame frame(body);
    qvTavrelEP_setSequence_args args;
    try {
        args.read(&frame.protocol);
    } catch (const TProtocolException& e) {
        return e.getType();
    }
    return -1;
}

TEST(BoundedProtocol, TypeBytesOutsideTheValueTypesAreRefusedWherePeerSendsThem) {
    // Every byte that names no value type: void, the unused codes, u64, utf8, utf16, and bytes
    // beyond the enumeration (0x20 and the negative ones are not even values of TType).
    const std::vector<uint8_t> refused = {0x01, 0x05, 0x07, 0x09, 0x10, 0x11, 0x12, 0x20, 0x7F, 0x80, 0xFF};
    for (uint8_t type : refused) {
        SCOPED_TRACE(int(type));
        const std::string t(1, char(type));
        // A field header (id 2, vi).
        EXPECT_EQ(argumentsFailure(t + "\x00\x02" + be32(7) + '\0'), TProtocolException::INVALID_DATA);
        // The element type of a list the record reads (field 4, list<double>).
        EXPECT_EQ(argumentsFailure("\x0F\x00\x04" + t + be32(0) + '\0'), TProtocolException::INVALID_DATA);
        // Inside fields the record skips (id 99): a list, a set, a map's key and value, a
        // struct's field.
        EXPECT_EQ(argumentsFailure(std::string("\x0F\x00\x63", 3) + t + be32(0) + '\0'),
                  TProtocolException::INVALID_DATA);
        EXPECT_EQ(argumentsFailure(std::string("\x0E\x00\x63", 3) + t + be32(0) + '\0'),
                  TProtocolException::INVALID_DATA);
        EXPECT_EQ(argumentsFailure(std::string("\x0D\x00\x63", 3) + t + "\x08" + be32(0) + '\0'),
                  TProtocolException::INVALID_DATA);
        EXPECT_EQ(argumentsFailure(std::string("\x0D\x00\x63\x08", 4) + t + be32(0) + '\0'),
                  TProtocolException::INVALID_DATA);
        EXPECT_EQ(argumentsFailure(std::string("\x0C\x00\x63", 3) + t + std::string("\x00\x01\x00", 3) + '\0'),
                  TProtocolException::INVALID_DATA);
    }
    // Every value type is read or skipped as before.
    EXPECT_EQ(argumentsFailure(std::string("\x08\x00\x02", 3) + be32(7) +
                               std::string("\x0D\x00\x63\x0B\x02", 5) + be32(1) + be32(1) + "k" + "\x01" +
                               std::string("\x0E\x00\x64\x06", 4) + be32(1) + std::string("\x00\x05", 2) +
                               std::string("\x0C\x00\x65\x0A\x00\x01", 6) + std::string(8, '\0') + '\0' + '\0'),
              -1);
}

TEST(BoundedProtocol, AContainerWhoseElementsCannotFitInTheRestOfItsFrameIsRefused) {
    enum Kind { kList, kSet, kMap };
    struct Case {
        const char* what;
        Kind kind;
        std::string types;  // the element type, or the key and value types
        uint32_t count;
        size_t following;   // bytes after the count up to the frame's end
        bool fits;
    };
    const char i32 = 0x08, i64 = 0x0A, dbl = 0x04, str = 0x0B, strct = 0x0C, byte = 0x03, lst = 0x0F, set = 0x0E,
               map = 0x0D;
    const std::vector<Case> cases = {
        {"two i32 in 8 bytes", kList, {i32}, 2, 8, true},
        {"three i32 in 11 bytes", kList, {i32}, 3, 11, false},
        {"three structs in 3 bytes", kList, {strct}, 3, 3, true},
        {"four structs in 3 bytes", kList, {strct}, 4, 3, false},
        {"0x7FFFFFFF structs", kList, {strct}, 0x7FFFFFFF, 64, false},
        {"0x40000001 i32: 2^32 + 4 bytes", kList, {i32}, 0x40000001, 64, false},
        {"0x2D000003 i32", kList, {i32}, 0x2D000003, 64, false},
        {"0x20000001 i64", kList, {i64}, 0x20000001, 64, false},
        {"0x20000001 doubles", kSet, {dbl}, 0x20000001, 64, false},
        {"0x40000001 strings", kList, {str}, 0x40000001, 64, false},
        {"two empty lists in 10 bytes", kList, {lst}, 2, 10, true},
        {"two empty sets in 9 bytes", kSet, {set}, 2, 9, false},
        {"0x33333334 lists: 2^32 + 4 bytes", kList, {lst}, 0x33333334, 64, false},
        {"0x2AAAAAAB maps: 2^32 + 2 bytes", kList, {map}, 0x2AAAAAAB, 64, false},
        {"two i64 -> double in 32 bytes", kMap, {i64, dbl}, 2, 32, true},
        {"0x10000000 i64 -> double: 2^32 bytes", kMap, {i64, dbl}, 0x10000000, 64, false},
        {"two byte -> i32 in 9 bytes", kMap, {byte, i32}, 2, 9, false},
        {"0x7FFFFFFF struct -> struct", kMap, {strct, strct}, 0x7FFFFFFF, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame frame(c.types + be32(c.count) + std::string(c.following, '\0'));
        TType first;
        TType second;
        uint32_t count = 0;
        auto read = [&] {
            if (c.kind == kList) {
                frame.protocol.readListBegin(first, count);
            } else if (c.kind == kSet) {
                frame.protocol.readSetBegin(first, count);
            } else {
                frame.protocol.readMapBegin(first, second, count);
            }
        };
        if (c.fits) {
            read();
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(int(first), int(c.types[0]));
        } else {
            try {
                read();
                ADD_FAILURE() << "read a count of " << count;
            } catch (const TProtocolException& e) {
                EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
            }
        }
    }
}

// The generated readers store a list's elements as the field's own type whatever the wire
// names, so they bound the count by that type too: a list<double> announced as bytes must
// leave eight bytes an element, here and over a protocol that is not the bounded one.
TEST(BoundedProtocol, AListIsAlsoBoundedByTheElementTypeItsReaderStores) {
    struct Case {
        const char* what;
        char wireType;
        uint32_t count;
        size_t following;  // bytes after the count, before the record's stop byte
        bool fits;
    };
    const std::vector<Case> cases = {
        {"two bytes announced, two doubles follow", 0x03, 2, 16, true},
        {"two bytes announced, the rest one byte short of two doubles", 0x03, 2, 14, false},
        {"two i16 announced, the rest one byte short of two doubles", 0x06, 2, 14, false},
        {"two i64 announced, two doubles follow", 0x0A, 2, 16, true},
        {"as many bytes as follow", 0x03, 4096, 4096, false},
    };
    // setSequence's arguments, field 4 (list<double>).
    auto body = [](const Case& c) {
        return std::string("\x0F\x00\x04", 3) + c.wireType + be32(c.count) + std::string(c.following, '\0') + '\0';
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(argumentsFailure(body(c)), c.fits ? -1 : int(TProtocolException::SIZE_LIMIT));
    }
    // A stock binary protocol over a memory buffer whose largest message is 64 bytes.
    for (const auto& c : {Case{"four bytes announced, four doubles fit", 0x03, 4, 32, true},
                          Case{"twenty bytes announced, twenty doubles do not", 0x03, 20, 20, false}}) {
        SCOPED_TRACE(c.what);
        std::string bytes = body(c);
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&bytes[0]), uint32_t(bytes.size()),
                                                      TMemoryBuffer::COPY,
                                                      std::make_shared<apache::thrift::TConfiguration>(64, 64, 64));
        apache::thrift::protocol::TBinaryProtocol protocol(buffer);
        qvTavrelEP_setSequence_args args;
        if (c.fits) {
            args.read(&protocol);
            EXPECT_EQ(args.values, std::vector<double>(c.count, 0.0));
        } else {
            try {
                args.read(&protocol);
                ADD_FAILURE() << "read " << args.values.size() << " values";
            } catch (const TProtocolException& e) {
                EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
            }
        }
    }
}

// Over a transport that cannot tell the bytes left of its message, the bound is the largest
// message of the configuration.
TEST(BoundedProtocol, OverAnyOtherTransportTheLargestMessageBoundsAContainer) {
    for (uint32_t count : {0x7FFFFFFFu, 0x10000001u}) {
        SCOPED_TRACE(count);
        std::string bytes = std::string("\x0C", 1) + be32(count) + std::string(16, '\0');
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&bytes[0]), uint32_t(bytes.size()),
                                                      TMemoryBuffer::COPY, nQVKRRemote100::thriftConfiguration());
        TBoundedBinaryProtocol protocol(buffer);
        TType type;
        uint32_t read = 0;
        try {
            protocol.readListBegin(type, read);
            ADD_FAILURE() << "read a count of " << read;
        } catch (const TProtocolException& e) {
            EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
        }
    }
}

TEST(BoundedProtocol, SkippingReadsExactlyWhatFitsAndRefusesWhatCannot) {
    // A list of maps (i8 -> i16), each holding one entry: 9 bytes a map, 6 at least.
    const std::string map = std::string("\x03\x06", 2) + be32(1) + std::string("\x01\x00\x02", 3);
    auto listOfMaps = [&](uint32_t claimed) { return std::string("\x0D", 1) + be32(claimed) + map + map; };
    {
        Frame frame(listOfMaps(2));
        EXPECT_EQ(frame.protocol.skip(apache::thrift::protocol::T_LIST), frame.bytes.size());
        EXPECT_EQ(frame.buffer->available_read(), 0u);
    }
    {
        // Three maps would fit in 18 bytes, so the list is read until the third runs out.
        Frame frame(listOfMaps(3));
        EXPECT_THROW(frame.protocol.skip(apache::thrift::protocol::T_LIST),
                     apache::thrift::transport::TTransportException);
    }
    {
        // Four cannot: refused at the list's header.
        Frame frame(listOfMaps(4));
        try {
            frame.protocol.skip(apache::thrift::protocol::T_LIST);
            ADD_FAILURE() << "skipped";
        } catch (const TProtocolException& e) {
            EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
        }
        EXPECT_EQ(frame.buffer->available_read(), 18u);
    }
}

TEST(BoundedProtocol, OnlyTheFourMessageTypesAreHandedOut) {
    auto header = [](int type, bool versioned) {
        if (versioned) {
            return be32(0x80010000u | uint32_t(type & 0xFF)) + be32(4) + "ping" + be32(9);
        }
        return be32(4) + "ping" + char(type) + be32(9);
    };
    for (bool versioned : {true, false}) {
        for (int type = 1; type <= 4; ++type) {
            Frame frame(header(type, versioned));
            std::string name;
            TMessageType messageType;
            int32_t seqid = 0;
            frame.protocol.readMessageBegin(name, messageType, seqid);
            EXPECT_EQ(int(messageType), type);
            EXPECT_EQ(name, "ping");
            EXPECT_EQ(seqid, 9);
        }
        for (int type : {0, 5, 9, 0x7F, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(type) + (versioned ? " versioned" : " old form"));
            Frame frame(header(type, versioned));
            std::string name;
            TMessageType messageType;
            int32_t seqid = 0;
            try {
                frame.protocol.readMessageBegin(name, messageType, seqid);
                ADD_FAILURE() << "handed out";
            } catch (const TProtocolException& e) {
                EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
            }
        }
    }
}

// The client's framed transport: each reply is bounded by its frame, and the bound starts
// afresh with every frame however much the connection has read before.
TEST(BoundedFramedTransport, EachReplyIsBoundedByItsOwnFrame) {
    auto wire = std::make_shared<TMemoryBuffer>();
    auto config = std::make_shared<apache::thrift::TConfiguration>(1000, 1000, 64);
    auto framed = std::make_shared<TBoundedFramedTransport>(wire, config);
    TBoundedBinaryProtocol protocol(framed);
    auto send = [&](const std::string& body) {
        std::string frame = be32(uint32_t(body.size())) + body;
        wire->write(reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()));
    };
    // Twenty frames of a 100-byte string: twice the largest message in all.
    for (int i = 0; i < 20; ++i) {
        send(be32(100) + std::string(100, char('a' + i)));
        std::string text;
        protocol.readString(text);
        EXPECT_EQ(text, std::string(100, char('a' + i)));
        framed->readEnd();
    }
    // A list of bytes claiming 200 elements in a frame of 50 bytes, well within the largest
    // message: refused.
    send(std::string("\x03", 1) + be32(200) + std::string(45, '\0'));
    TType type;
    uint32_t count = 0;
    try {
        protocol.readListBegin(type, count);
        ADD_FAILURE() << "read a count of " << count;
    } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
    }
}

}  // namespace
