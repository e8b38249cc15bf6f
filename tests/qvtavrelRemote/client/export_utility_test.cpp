// The client exports of the utility functions (registers, flash memory, resets, self-test,
// revision query, output protection), end to end against the served simulated driver (see
// export_group.h for how the driver's calls are observed).
#include "tests/qvtavrelRemote/client/export_group.h"

#include "krivi/iviwrapper/ivi.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// The fixture adds nothing of its own; the session vi_, runGroup and driverCalls used below all
// come from qvtest::ExportGroup.
class UtilityExports : public qvtest::ExportGroup {};

const ViStatus kUnknownChannel = ivierrors::ERR_UNKNOWN_CHANNEL_NAME;
const ViStatus kInvalidValue = ivierrors::ERR_INVALID_VALUE;
// Status that a flash write with a negative size and non-null data returns on the client side, as
// NegativeFlashSizes checks; the other two are the library's named errors.
const ViStatus kMemoryFull = static_cast<ViStatus>(0xBFFA9400u);

// A text padded with zeros to `size` bytes.
std::string padded(const std::string& text, size_t size) { return text + std::string(size - text.size(), '\0'); }

TEST_F(UtilityExports, ReachTheirDriverFunctions) {
    // Each entry gives a label, the client call made on the session, the driver call text expected
    // to be observed for it, the expected status and, for some, Privilege::read. Several
    // expectations depend on earlier entries: the register reads find the values the two writes
    // stored, and the flash read finds the block written at 4112.
    const std::vector<ExportCall> table = {
        {"write register, value 0xFFFF",
         [](ViSession vi) { return qvTavrelRemote_WriteRegister(vi, 2, 0x7A5B, static_cast<ViInt16>(0xFFFF)); },
         "qvTavrel_WriteRegister(vi=S, registerSize=2, offset=31323, value=65535)", 0},
        {"write register, offset 0xFFFF",
         [](ViSession vi) { return qvTavrelRemote_WriteRegister(vi, 4, static_cast<ViInt16>(0xFFFF), 2); },
         "qvTavrel_WriteRegister(vi=S, registerSize=4, offset=65535, value=2)", 0},
        {"read register",
         [](ViSession vi) {
             ViInt16 value = 0;
             const ViStatus st = qvTavrelRemote_ReadRegister(vi, 2, 0x7A5B, &value);
             // 0xFFFF was written at 0x7A5B (31323) with register size 2 by the first entry, so it
             // reads back with all bits set.
             EXPECT_EQ(static_cast<ViInt16>(0xFFFF), value);
             return st;
         },
         "qvTavrel_ReadRegister(vi=S, registerSize=2, offset=31323, value=ptr)", 0, Privilege::read},
        {"read register at offset 0xFFFF",
         [](ViSession vi) {
             ViInt16 value = 0;
             // The ViInt16 cast of 0xFFFF is -1, yet the expected driver call shows offset=65535,
             // so the offset reaches the driver as an unsigned 16-bit value.
             const ViStatus st = qvTavrelRemote_ReadRegister(vi, 4, static_cast<ViInt16>(0xFFFF), &value);
             // 2 is the value the second entry wrote at this offset with register size 4.
             EXPECT_EQ(2, value);
             return st;
         },
         "qvTavrel_ReadRegister(vi=S, registerSize=4, offset=65535, value=ptr)", 0, Privilege::read},
        {"read register, null output", [](ViSession vi) { return qvTavrelRemote_ReadRegister(vi, 1, 3, nullptr); },
         "qvTavrel_ReadRegister(vi=S, registerSize=1, offset=3, value=NULL)", 0, Privilege::read},
        {"write flash block",
         [](ViSession vi) { return qvTavrelRemote_WriteFlashEEPROMBlock(vi, 4112, 4, "\x01\x02\x7F\xFE" "extra"); },
         "qvTavrel_WriteFlashEEPROMBlock(vi=S, address=4112, size=4, data=ptr)", 0},
        {"write flash block, null data",
         [](ViSession vi) { return qvTavrelRemote_WriteFlashEEPROMBlock(vi, 4200, 4, nullptr); },
         "qvTavrel_WriteFlashEEPROMBlock(vi=S, address=4200, size=4, data=NULL)", ivierrors::ERR_NULL_POINTER},
        {"erase another sector", [](ViSession vi) { return qvTavrelRemote_EraseFlashEEPROMSector(vi, 8192); },
         "qvTavrel_EraseFlashEEPROMSector(vi=S, address=8192)", 0},
        {"read flash block: the bytes written, then erased ones",
         [](ViSession vi) {
             // Eight bytes filled with 'x' while only 6 are asked for, so the last two must stay
             // 'x'.
             ViChar data[8];
             std::memset(data, 'x', sizeof data);
             const ViStatus st = qvTavrelRemote_ReadFlashEEPROMBlock(vi, 4112, 6, data);
             // Only 4 bytes of "\x01\x02\x7F\xFE" "extra" were written (size 4), so bytes 5 and 6
             // come back as erased 0xFF and nothing of "extra" appears.
             EXPECT_EQ(std::string("\x01\x02\x7F\xFE\xFF\xFFxx", 8), std::string(data, sizeof data));
             return st;
         },
         "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=4112, size=6, data=ptr)", 0, Privilege::read},
        {"read flash block of size 0: nothing written",
         [](ViSession vi) {
             ViChar data[2] = {'x', 'x'};
             // A size of 0 still reaches the driver, as the expected call shows, but copies
             // nothing into the buffer.
             const ViStatus st = qvTavrelRemote_ReadFlashEEPROMBlock(vi, 4112, 0, data);
             EXPECT_EQ("xx", std::string(data, 2));
             return st;
         },
         "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=4112, size=0, data=ptr)", 0, Privilege::read},
        {"read flash block, null buffer",
         [](ViSession vi) { return qvTavrelRemote_ReadFlashEEPROMBlock(vi, 16, 3, nullptr); },
         "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=16, size=3, data=NULL)", 0, Privilege::read},
        {"self-test",
         [](ViSession vi) {
             ViInt16 result = -1;
             std::vector<ViChar> message(300, 'x');
             // 300 bytes, so that any write past the message's 256 bytes would show in the
             // trailing 44 'x'.
             const ViStatus st = qvTavrelRemote_self_test(vi, &result, message.data());
             // At level 1 the refusal writes 0 and leaves the message alone.
             EXPECT_EQ(0, result);
             // The expected buffer depends on whether the call went through: success fills exactly
             // 256 bytes with the zero-padded text.
             if (st == 0) {
                 EXPECT_EQ(padded("Self test passed", 256) + std::string(44, 'x'),
                           std::string(message.begin(), message.end()));
             } else {
                 EXPECT_EQ(std::string(300, 'x'), std::string(message.begin(), message.end()));
             }
             return st;
         },
         "qvTavrel_self_test(vi=S, testResult=ptr, testMessage=ptr)", 0},
        {"self-test, null outputs", [](ViSession vi) { return qvTavrelRemote_self_test(vi, nullptr, nullptr); },
         "qvTavrel_self_test(vi=S, testResult=NULL, testMessage=NULL)", 0},
        {"reset", [](ViSession vi) { return qvTavrelRemote_reset(vi); }, "qvTavrel_reset(vi=S)", 0},
        {"reset device", [](ViSession vi) { return qvTavrelRemote_ResetDevice(vi); }, "qvTavrel_ResetDevice(vi=S)", 0},
        {"reset with defaults", [](ViSession vi) { return qvTavrelRemote_ResetWithDefaults(vi); },
         "qvTavrel_ResetWithDefaults(vi=S)", 0},
        {"revision query",
         [](ViSession vi) {
             std::vector<ViChar> driver(512, 'x');
             std::vector<ViChar> firmware(512, 'x');
             // Each buffer is 512 bytes and is expected to be filled entirely: the revision text
             // followed by zeros up to 512.
             const ViStatus st = qvTavrelRemote_revision_query(vi, driver.data(), firmware.data());
             EXPECT_EQ(padded("qvTavrel simulated driver 1.0", 512), std::string(driver.begin(), driver.end()));
             EXPECT_EQ(padded("TAVREL-4163 simulated firmware 1.0", 512),
                       std::string(firmware.begin(), firmware.end()));
             return st;
         },
         "qvTavrel_revision_query(vi=S, instrumentDriverRevision=ptr, firmwareRevision=ptr)", 0, Privilege::read},
        {"revision query, null firmware revision",
         [](ViSession vi) {
             std::vector<ViChar> driver(512, 'x');
             // A null firmware buffer reaches the driver as NULL with status 0, and the driver
             // revision buffer is still filled in full.
             const ViStatus st = qvTavrelRemote_revision_query(vi, driver.data(), nullptr);
             EXPECT_EQ(padded("qvTavrel simulated driver 1.0", 512), std::string(driver.begin(), driver.end()));
             return st;
         },
         "qvTavrel_revision_query(vi=S, instrumentDriverRevision=ptr, firmwareRevision=NULL)", 0, Privilege::read},
        {"reset output protection", [](ViSession vi) { return qvTavrelRemote_ResetOutputProtection(vi, "1"); },
         "qvTavrel_ResetOutputProtection(vi=S, channelName=\"1\")", 0},
        {"reset output protection, null channel",
         [](ViSession vi) { return qvTavrelRemote_ResetOutputProtection(vi, nullptr); },
         "qvTavrel_ResetOutputProtection(vi=S, channelName=NULL)", 0},
        {"reset output protection, empty channel",
         [](ViSession vi) { return qvTavrelRemote_ResetOutputProtection(vi, ""); },
         "qvTavrel_ResetOutputProtection(vi=S, channelName=\"\")", 0},
        {"reset output protection on a channel the driver does not know",
         [](ViSession vi) { return qvTavrelRemote_ResetOutputProtection(vi, "7"); },
         "qvTavrel_ResetOutputProtection(vi=S, channelName=\"7\")", kUnknownChannel},
    };
    runGroup(table);
}

TEST_F(UtilityExports, AFlashBlockWrittenReadsBack) {
    std::string block(300, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        // Byte i holds i*7 truncated to a char, e.g. i=40 gives 280, stored as 24, so the 300
        // bytes form a pattern that a shifted or shortened copy would not match.
        block[i] = static_cast<char>(i * 7);
    }
    // Both the erase and the write are asserted, since the reads below mean nothing if either
    // failed.
    ASSERT_EQ(0, qvTavrelRemote_EraseFlashEEPROMSector(vi_, 0));
    ASSERT_EQ(0, qvTavrelRemote_WriteFlashEEPROMBlock(vi_, 100, 300, block.data()));
    // Only the caller's size is written, never more.
    std::vector<ViChar> data(310, 'x');
    // The read asks for 300 bytes into a 310-byte buffer; the 10 spare 'x' at the end show that
    // nothing past the size is copied.
    EXPECT_EQ(0, qvTavrelRemote_ReadFlashEEPROMBlock(vi_, 100, 300, data.data()));
    EXPECT_EQ(block + std::string(10, 'x'), std::string(data.begin(), data.end()));

    // Erasing the sector gives erased bytes back.
    ASSERT_EQ(0, qvTavrelRemote_EraseFlashEEPROMSector(vi_, 200));
    // Erasing at address 200 cleared the bytes at 100..103 too, so both addresses lie in one
    // sector.
    EXPECT_EQ(0, qvTavrelRemote_ReadFlashEEPROMBlock(vi_, 100, 4, data.data()));
    EXPECT_EQ(std::string(4, '\xFF'), std::string(data.begin(), data.begin() + 4));
}

TEST_F(UtilityExports, NegativeFlashSizes) {
    // Writing fails before anything is sent; reading travels and the server refuses it.
    EXPECT_EQ(kMemoryFull, qvTavrelRemote_WriteFlashEEPROMBlock(vi_, 0, -1, "abc"));
    // Four 'x' bytes, so that the refused read can be shown to write nothing into the buffer.
    ViChar data[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_ReadFlashEEPROMBlock(vi_, 0, -1, data));
    EXPECT_EQ(std::string(4, 'x'), std::string(data, 4));
    // Neither refusal reached the driver, so no driver call was recorded.
    EXPECT_EQ("", driverCalls());
    // Without data the size travels as given.
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_WriteFlashEEPROMBlock(vi_, 0, -1, nullptr));
    // Though its size travelled to the server, this write too never reached the driver.
    EXPECT_EQ("", driverCalls());
}

}  // namespace
