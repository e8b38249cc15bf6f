// Nesting depth: every record read and write raises the protocol's depth for its direction;
// past the limit of 64 levels it fails with the depth-limit error before it reads or writes
// anything. The limit and the frame and message sizes come from the one Thrift configuration
// of the system.
#include <string>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include "interface/qvTavrelEP.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "tests/interface/support/wirebytes.h"

using namespace qvTavrelThriftInterface;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using qvwire::hex;
using qvwire::toHex;
using qvwire::Wire;

namespace {

const std::string kNewStatus = "08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00";

void raiseInputDepth(Wire& wire, int levels)
{
    for (int i = 0; i < levels; ++i) {
        wire.protocol->incrementInputRecursionDepth();
    }
}

void raiseOutputDepth(Wire& wire, int levels)
{
    for (int i = 0; i < levels; ++i) {
        wire.protocol->incrementOutputRecursionDepth();
    }
}

template <class F>
void expectDepthLimit(F f)
{
    try {
        f();
        ADD_FAILURE() << "no depth-limit exception";
    } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
    }
}

// A RetStatus whose unknown field 9 holds `levels` structs nested in one another.
std::string statusWithNestedUnknown(int levels)
{
    std::string text = "0C 00 09";
    for (int i = 1; i < levels; ++i) {
        text += " 0C 00 01";
    }
    for (int i = 0; i < levels; ++i) {
        text += " 00";
    }
    return hex(text + " 08 00 01 00 00 00 05 00");
}

}  // namespace

TEST(WireDepth, TheSharedConfigurationHoldsTheSystemsLimits)
{
    auto config = nQVKRRemote100::thriftConfiguration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config, nQVKRRemote100::thriftConfiguration()) << "one object for the whole system";
    EXPECT_EQ(config->getMaxFrameSize(), 0x10000000);
    EXPECT_EQ(config->getMaxMessageSize(), 0x10000000);
    EXPECT_EQ(config->getRecursionLimit(), 64);

    Wire wire;
    EXPECT_EQ(wire.protocol->getRecursionLimit(), 64u);
}

TEST(WireDepth, FramedTransportRefusesAFrameAboveTheLimit)
{
    auto config = nQVKRRemote100::thriftConfiguration();
    using apache::thrift::transport::TFramedTransport;
    using apache::thrift::transport::TMemoryBuffer;
    // A frame header announcing 0x10000001 bytes: refused before anything is allocated.
    std::string header = hex("10 00 00 01 00 00 00 00");
    auto below = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&header[0]),
                                                 static_cast<uint32_t>(header.size()),
                                                 TMemoryBuffer::COPY, config);
    TFramedTransport framed(below, config);
    uint8_t byte;
    EXPECT_THROW(framed.read(&byte, 1), TTransportException);

    // A frame within the limit is read.
    std::string frame = hex("00 00 00 01 2A");
    auto ok = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&frame[0]),
                                              static_cast<uint32_t>(frame.size()),
                                              TMemoryBuffer::COPY, config);
    TFramedTransport framedOk(ok, config);
    EXPECT_EQ(framedOk.read(&byte, 1), 1u);
    EXPECT_EQ(byte, 0x2A);
}

// An output record read at depth d reads its RetStatus at d + 1.
TEST(WireDepth, ReadOfANestedRecordAtTheBoundary)
{
    const std::string bytes = hex("0C 00 01 " + kNewStatus + " 04 00 02 3F F0 00 00 00 00 00 00 00");
    {
        Wire wire(bytes);
        raiseInputDepth(wire, 62);  // record at 63, status at 64
        Ret_qvTavrel_Measure r;
        r.read(wire.protocol.get());
        EXPECT_EQ(r.measurement, 1.0);
    }
    {
        Wire wire(bytes);
        raiseInputDepth(wire, 63);  // status would be at 65
        Ret_qvTavrel_Measure r;
        expectDepthLimit([&] { r.read(wire.protocol.get()); });
    }
    {
        // A call record that holds only scalars and strings reads at depth 64, not at 65.
        const std::string args = hex("08 00 01 00 00 00 07 08 00 02 00 00 00 03 00");
        Wire ok(args);
        raiseInputDepth(ok, 63);
        qvTavrelEP_requestPrivilege_args a;
        a.read(ok.protocol.get());
        EXPECT_EQ(a.privilegeLevel, 3);
        Wire over(args);
        raiseInputDepth(over, 64);
        qvTavrelEP_requestPrivilege_args b;
        expectDepthLimit([&] { b.read(over.protocol.get()); });
        EXPECT_EQ(over.unread(), args.size()) << "nothing read";
        EXPECT_FALSE(b.__isset.vi);
    }
    {
        // The reply record is guarded too.
        Wire wire(hex("0C 00 00 " + kNewStatus + " 00"));
        raiseInputDepth(wire, 64);
        RetStatus status;
        qvTavrelEP_abort_presult p;
        p.success = &status;
        expectDepthLimit([&] { p.read(wire.protocol.get()); });
    }
}

// Skipping counts one level for the skipped value and one for each struct nested in it.
TEST(WireDepth, SkippedValuesCountTheirNesting)
{
    {
        RetStatus status;  // at depth 1; 63 nested structs reach 64
        qvwire::readInto(status, statusWithNestedUnknown(63));
        EXPECT_EQ(status.code, 5);
    }
    {
        RetStatus status;  // 64 nested structs reach 65
        expectDepthLimit([&] { qvwire::readInto(status, statusWithNestedUnknown(64)); });
    }
}

TEST(WireDepth, WriteAtTheLimit)
{
    {
        // The argument record is guarded: nothing is written.
        Wire wire;
        raiseOutputDepth(wire, 64);
        int32_t vi = 7;
        qvTavrelEP_abort_pargs a;
        a.vi = &vi;
        expectDepthLimit([&] { a.write(wire.protocol.get()); });
        EXPECT_EQ(wire.bytes(), "");
    }
    {
        // The reply record is not: it writes the header of `success` before the success
        // record's own guard fails.
        Wire wire;
        raiseOutputDepth(wire, 64);
        qvTavrelEP_abort_result r;
        r.__isset.success = true;
        expectDepthLimit([&] { r.write(wire.protocol.get()); });
        EXPECT_EQ(toHex(wire.bytes()), "0C 00 00");
    }
    {
        // An output record writes its status one level deeper.
        Ret_qvTavrel_Measure r;
        Wire ok;
        raiseOutputDepth(ok, 62);
        r.write(ok.protocol.get());
        EXPECT_EQ(ok.bytes().size(), 30u);
        Wire over;
        raiseOutputDepth(over, 63);
        expectDepthLimit([&] { r.write(over.protocol.get()); });
    }
    {
        // Input and output depths are counted apart.
        Wire wire(hex(kNewStatus));
        raiseOutputDepth(wire, 64);
        RetStatus status;
        status.read(wire.protocol.get());
        EXPECT_TRUE(status.__isset.code);
    }
}
