// Reading records: a field is taken only when its id and its wire type both match; everything
// else is skipped whole, and the fields around it are still read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/qvTavrelEP.h"
#include "tests/interface/support/wirebytes.h"

using namespace qvTavrelThriftInterface;
using qvwire::hex;
using qvwire::readInto;

namespace {
const std::string kNewStatus = "08 00 01 00 00 00 00 0B 00 02 00 00 00 00 00";
}

TEST(WireReading, StopByteAloneChangesNothing)
{
    RetStatus status;
    status.code = 9;
    status.localizedTextDescription = "kept";
    uint32_t unread = 1;
    EXPECT_EQ(readInto(status, hex("00"), &unread), 1u);
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(status.code, 9);
    EXPECT_EQ(status.localizedTextDescription, "kept");
    EXPECT_FALSE(status.__isset.code);
    EXPECT_FALSE(status.__isset.localizedTextDescription);

    qvTavrelEP_setSequence_args args;
    EXPECT_EQ(readInto(args, hex("00")), 1u);
    EXPECT_EQ(args.vi, 0);
    EXPECT_TRUE(args.channelName.empty());
    EXPECT_FALSE(args.__isset.nulls || args.__isset.vi || args.__isset.channelName ||
                 args.__isset.values || args.__isset.sourceDelays || args.__isset.size);
}

// A known id announced with another wire type is skipped; the member and its flag stay as
// they were and the record is read on to its stop byte.
TEST(WireReading, KnownIdWithAnotherTypeIsSkipped)
{
    {
        // code (i32) announced as a string, then the text read normally
        RetStatus status;
        status.code = 3;
        uint32_t unread = 1;
        readInto(status, hex("0B 00 01 00 00 00 02 41 42  0B 00 02 00 00 00 01 74 00"), &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(status.code, 3);
        EXPECT_FALSE(status.__isset.code);
        EXPECT_EQ(status.localizedTextDescription, "t");
        EXPECT_TRUE(status.__isset.localizedTextDescription);
    }
    {
        // inState (i16) arrives as an i32
        Ret_qvTavrel_QueryOutputState r;
        uint32_t unread = 1;
        readInto(r, hex("0C 00 01 " + kNewStatus + " 08 00 02 00 00 00 01 00"), &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(r.inState, 0);
        EXPECT_FALSE(r.__isset.inState);
        EXPECT_TRUE(r.__isset.status);
    }
    {
        // a null flag sent as i16 instead of bool
        Nulls_qvTavrel_Measure n;
        readInto(n, hex("06 00 01 00 01 02 00 02 01 00"));
        EXPECT_FALSE(n.channelName);
        EXPECT_FALSE(n.__isset.channelName);
        EXPECT_TRUE(n.measurement);
    }
    {
        // value of setAttributeViBoolean as i32 instead of i16
        qvTavrelEP_setAttributeViBoolean_args a;
        readInto(a, hex("08 00 02 00 00 00 07 08 00 05 00 00 00 01 00"));
        EXPECT_EQ(a.vi, 7);
        EXPECT_EQ(a.value, 0);
        EXPECT_FALSE(a.__isset.value);
    }
    {
        // vi sent as a string
        qvTavrelEP_configureVoltageLevel_args a;
        readInto(a, hex("0B 00 02 00 00 00 01 37 04 00 04 3F F0 00 00 00 00 00 00 00"));
        EXPECT_EQ(a.vi, 0);
        EXPECT_FALSE(a.__isset.vi);
        EXPECT_EQ(a.level, 1.0);
    }
    {
        // Driver booleans and 16-bit values are i16: a bool or an i32 in their place is skipped.
        qvTavrelEP_configureOVP_args ovp;
        readInto(ovp, hex("02 00 04 01 04 00 05 3F F0 00 00 00 00 00 00 00"));
        EXPECT_FALSE(ovp.__isset.enabled);
        EXPECT_EQ(ovp.limit, 1.0);
        qvTavrelEP_gvMeasureMultipleWithCompliance_args gv;
        readInto(gv, hex("02 00 04 01 00"));
        EXPECT_FALSE(gv.__isset.retrieveFromCache);
        qvTavrelEP_readRegister_args reg;
        readInto(reg, hex("08 00 03 00 00 00 02 06 00 04 00 10 00"));
        EXPECT_FALSE(reg.__isset.registerSize);
        EXPECT_EQ(reg.offset, 16);
        qvTavrelEP_configureOutputEnabled_args out;
        readInto(out, hex("08 00 04 00 00 00 01 00"));
        EXPECT_FALSE(out.__isset.enabled);
        qvTavrelEP_getTriggerStateByName_args trig;
        readInto(trig, hex("08 00 04 00 00 00 01 00"));
        EXPECT_FALSE(trig.__isset.triggerName);
        EXPECT_EQ(trig.triggerName, 0);
    }
    {
        // timeout of waitForEvent (double) and apertureTime (double) sent as i32
        qvTavrelEP_waitForEvent_args w;
        readInto(w, hex("08 00 01 00 00 00 07 08 00 03 00 00 00 05 00"));
        EXPECT_EQ(w.vi, 7);
        EXPECT_FALSE(w.__isset.timeout);
        qvTavrelEP_configureApertureTime_args ap;
        readInto(ap, hex("08 00 04 00 00 00 05 08 00 05 00 00 00 01 00"));
        EXPECT_FALSE(ap.__isset.apertureTime);
        EXPECT_EQ(ap.units, 1);
    }
    {
        // In a method without null flags, field 1 is vi and must be an i32: a struct there is
        // skipped whole.
        qvTavrelEP_saveAttributes_args save;
        readInto(save, hex("0C 00 01 02 00 01 01 00 00"));
        EXPECT_FALSE(save.__isset.vi);
        qvTavrelEP_initiate_args init;
        uint32_t unread = 1;
        readInto(init, hex("0C 00 01 08 00 01 00 00 00 07 00 00"), &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(init.vi, 0);
        EXPECT_FALSE(init.__isset.vi);
    }
}

TEST(WireReading, UnknownIdsOfEveryTypeAreSkipped)
{
    // An additional field 9 of each wire type between vi and channelName.
    const std::vector<std::string> unknown = {
        "02 00 09 01",                                // bool
        "03 00 09 7F",                                // byte
        "04 00 09 3F F0 00 00 00 00 00 00",           // double
        "06 00 09 00 01",                             // i16
        "08 00 09 00 00 00 01",                       // i32
        "0A 00 09 00 00 00 00 00 00 00 01",           // i64
        "0B 00 09 00 00 00 03 61 62 63",              // string
        "0C 00 09 08 00 01 00 00 00 01 00",           // struct
        "0D 00 09 08 0B 00 00 00 01 00 00 00 01 00 00 00 01 78",  // map<i32,string>
        "0E 00 09 06 00 00 00 02 00 01 00 02",        // set<i16>
        "0F 00 09 0C 00 00 00 01 02 00 01 01 00",     // list<struct>
    };
    for (const auto& field : unknown) {
        SCOPED_TRACE(field);
        qvTavrelEP_measure_args a;
        uint32_t unread = 1;
        readInto(a, hex("08 00 02 00 00 00 07 " + field + " 0B 00 03 00 00 00 01 30 08 00 04 00 00 00 02 00"),
                 &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(a.vi, 7);
        EXPECT_EQ(a.channelName, "0");
        EXPECT_EQ(a.measurementType, 2);
    }
    // A call of a vi-only method read with an additional field 2 yields vi alone.
    qvTavrelEP_disable_args d;
    readInto(d, hex("08 00 01 00 00 00 07 0B 00 02 00 00 00 01 78 00"));
    EXPECT_EQ(d.vi, 7);
    qvTavrelEP_reset_args r;
    readInto(r, hex("08 00 01 00 00 00 07 04 00 02 3F F0 00 00 00 00 00 00 00"));
    EXPECT_EQ(r.vi, 7);
}

// The element type in a list header is not compared with the field's: the announced count of
// elements is read with the field's own element type.
TEST(WireReading, ListElementsAreReadWithTheFieldsOwnType)
{
    {
        Ret_qvTavrel_DiscoverCurrentRanges r;
        readInto(r, hex("0F 00 02 08 00 00 00 02 3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00 00"));
        EXPECT_EQ(r.currentRanges, (std::vector<double>{1.0, 2.0}));
    }
    {
        // inCompliance (list<i16>) announced as doubles: two-byte elements
        Ret_qvTavrel_FetchMultiple r;
        uint32_t unread = 1;
        readInto(r, hex("0F 00 04 04 00 00 00 02 00 01 00 00 08 00 05 00 00 00 02 00"), &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(r.inCompliance, (std::vector<int16_t>{1, 0}));
        EXPECT_EQ(r.actualCount, 2);
    }
    {
        qvTavrelEP_getLastRetrievedMeasurement_args a;
        EXPECT_EQ(readInto(a, hex("0F 00 04 08 00 00 00 02 05 06 00")), 11u);
        EXPECT_EQ(a.reserved, (std::vector<int8_t>{5, 6}));
        EXPECT_TRUE(a.__isset.reserved);
        EXPECT_FALSE(a.__isset.vi || a.__isset.channelName || a.__isset.nulls);
        EXPECT_EQ(a.vi, 0);
        EXPECT_TRUE(a.channelName.empty());
    }
}

TEST(WireReading, RepeatedFieldsKeepTheLaterValue)
{
    {
        Ret_qvTavrel_DiscoverCurrentRanges r;
        r.currentRanges = {7.0, 8.0, 9.0};
        readInto(r, hex("0F 00 02 04 00 00 00 01 3F F0 00 00 00 00 00 00"
                        " 0F 00 02 04 00 00 00 01 40 00 00 00 00 00 00 00 00"));
        EXPECT_EQ(r.currentRanges, (std::vector<double>{2.0}));
    }
    {
        // a list that arrives empty replaces what the record held
        Ret_qvTavrel_DiscoverCurrentRanges r;
        r.currentRanges = {7.0};
        readInto(r, hex("0F 00 02 04 00 00 00 00 00"));
        EXPECT_TRUE(r.currentRanges.empty());
        EXPECT_TRUE(r.__isset.currentRanges);
    }
    {
        qvTavrelEP_configureVoltageLevel_args a;
        readInto(a, hex("08 00 02 00 00 00 01 08 00 02 00 00 00 02 00"));
        EXPECT_EQ(a.vi, 2);
    }
}

TEST(WireReading, ResultWithoutAStructAtIdZeroLeavesTheCallersRecord)
{
    for (const char* body : {"00", "08 00 00 00 00 00 00 00", "0C 00 01 " /* id 1 */ "08 00 01 00 00 00 05 00 00"}) {
        SCOPED_TRACE(body);
        Ret_qvTavrel_ReadRegister caller;
        caller.value = 4;
        caller.status.code = -1;
        qvTavrelEP_readRegister_presult p;
        p.success = &caller;
        p.__isset.success = false;
        uint32_t unread = 1;
        readInto(p, hex(body), &unread);
        EXPECT_EQ(unread, 0u);
        EXPECT_FALSE(p.__isset.success);
        EXPECT_EQ(caller.value, 4);
        EXPECT_EQ(caller.status.code, -1);
    }
    // The success of exportSignal is a RetStatus, of readRegister its output record.
    RetStatus status;
    qvTavrelEP_exportSignal_presult s;
    s.success = &status;
    readInto(s, hex("0C 00 00 08 00 01 FF FF FF FF 0B 00 02 00 00 00 00 00 00"));
    EXPECT_TRUE(s.__isset.success);
    EXPECT_EQ(status.code, -1);
}

// Malformed input fails in the protocol; the records let the exception through.
TEST(WireReading, MalformedInputFails)
{
    using apache::thrift::protocol::TProtocolException;
    using apache::thrift::transport::TTransportException;
    {
        // data that ends early
        RetStatus status;
        EXPECT_THROW(readInto(status, hex("08 00 01 00 00")), TTransportException);
    }
    {
        // a negative string length
        RetStatus status;
        try {
            readInto(status, hex("0B 00 02 FF FF FF FF 00"));
            FAIL() << "no exception";
        } catch (const TProtocolException& e) {
            EXPECT_EQ(e.getType(), TProtocolException::NEGATIVE_SIZE);
        }
    }
    {
        // a negative list count
        Ret_qvTavrel_ReadFlashEEPROMBlock r;
        try {
            readInto(r, hex("0F 00 02 03 80 00 00 00 00"));
            FAIL() << "no exception";
        } catch (const TProtocolException& e) {
            EXPECT_EQ(e.getType(), TProtocolException::NEGATIVE_SIZE);
        }
    }
    {
        // a count far beyond the bytes of the message is refused before the list is sized
        Ret_qvTavrel_DiscoverCurrentRanges r;
        EXPECT_ANY_THROW(readInto(r, hex("0F 00 02 04 0F FF FF FF 3F F0 00 00 00 00 00 00 00")));
        EXPECT_TRUE(r.currentRanges.empty());
    }
}
