// The device finder: resource names, the reading of a device's properties, the not-found
// report, and the machine-wide device identifiers across processes.
#include "qvkord/DeviceFinder.h"
#include "qvkord/DeviceManagement.h"
#include "sysapiwrap/qvsysapi.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/sysconfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0xBFFA4000u);
const std::string kPresent = "int32 0x1024000 1";

// The devices every test of this file sees.
void writeDevices() {
    qvtest::writeSysDevices({
        {{"PXI1Slot2", "MyAlias"},
         {kPresent, "uint32 0x1005000 0x7A01", "guid 0x1022000 {8A3C5D21-4F6B-4E1A-9C2D-3B4A5E6F7081}",
          "int32 0x101C000 2", "text 0x101E000 other", "text 0x101E001 AcQiX", "bool 0x1009000 1",
          "text 0x1007000 1f"}},
        {{"BusDev"},
         {kPresent, "uint32 0x103E000 0x7A02", "uint32 0x1005000 5",
          "guid 0x1022000 {00000000-0000-0000-0000-000000000000}", "uint32 0x1002000 1", "uint32 0x1018000 3",
          "uint32 0x1019000 4", "uint32 0x101A000 5", "int32 0x101C000 1", "text 0x101E000 qvtavrelbrx"}},
        {{"NoGuid"},
         {kPresent, "uint32 0x1005000 7", "uint32 0x1002000 1", "uint32 0x1018000 6", "uint32 0x1019000 7",
          "uint32 0x101A000 8"}},
        {{"OtherBus"}, {kPresent, "uint32 0x1005000 8", "uint32 0x1002000 2"}},
        {{"NoProduct"}, {kPresent, "guid 0x1022000 {11111111-2222-3333-4444-555555555555}"}},
    });
}

struct Lookup {
    bool found = false;
    std::int32_t id = 0;
    std::uint32_t product = 0;
    std::int32_t expert = -1;
    std::int32_t code = 0;
    std::string text;
};

Lookup lookUp(const char* name, std::int32_t notFound = kNotFound, GUID* guid = nullptr, std::int32_t* number = nullptr,
              bool* flag = nullptr) {
    Lookup r;
    qverr::Status status;
    r.found = qvkord::DeviceFinder::findDevice(name, r.id, r.product, r.expert, notFound, status,
                                               qvkord::kDeviceFinderExperts, guid, number, flag);
    r.code = status.code();
    r.text = status.text();
    return r;
}

std::string commentOf(const std::string& text) {
    EXPECT_EQ("comment", qvtest::jsonMember(text, "translator_info.ordered_data.0.type").value_or(""));
    return qvtest::jsonMember(text, "translator_info.ordered_data.0.comment").value_or("");
}

struct DeviceFinderFixture : ::testing::Test {
    void SetUp() override {
        qvtest::installSysApi();
        writeDevices();
    }
};

TEST(DeviceFinder, NormalizesResourceNames) {
    qvkord::DeviceFinder finder(kNotFound, qvkord::kDeviceFinderExperts);
    struct Case {
        const char* source;
        bool strip;
        bool cut;
        const char* expected;
    } cases[] = {
        {"DAQ::Dev1", true, true, "Dev1"},
        {"daq::Dev1::instr", true, true, "Dev1"},
        {"PXI1Slot2::INSTR", true, true, "PXI1Slot2"},
        {"PXI1Slot2::INSTR::X", true, true, "PXI1Slot2::INSTR::X"},
        {"PXI1Slot2::INSTR", false, false, "PXI1Slot2::INSTR"},
        {"DAQ::Dev1", false, true, "DAQ::Dev1"},
        {"DAQ:", true, true, "DAQ:"},
        {"DAQ::", true, true, ""},
        {"A:B::INSTR", true, true, "A:B"},
    };
    for (const Case& c : cases) {
        char out[64];
        qverr::Status status;
        finder.normalizeResourceName(c.source, out, c.strip, c.cut, status);
        EXPECT_EQ(0, status.code());
        EXPECT_STREQ(c.expected, out) << c.source;
    }
    qverr::Status status;
    char out[4];
    finder.normalizeResourceName(nullptr, out, true, true, status);
    EXPECT_EQ(static_cast<std::int32_t>(0xBFFA0001u), status.code());
    EXPECT_EQ("ivierrors::ERR_INSTR_SPECIFIC", qvtest::jsonMember(status.text(), "error_constant").value_or(""));
    EXPECT_EQ("kVeskInvalidResourceName",
              qvtest::jsonMember(status.text(), "translator_info.ordered_data.0.usage").value_or(""));
}

TEST_F(DeviceFinderFixture, ReadsTheDevice) {
    // By GUID, with the optional outputs; "acqix" among the experts in another letter case.
    GUID guid{};
    std::int32_t number = -1;
    bool flag = false;
    Lookup r = lookUp("PXI1Slot2::INSTR", kNotFound, &guid, &number, &flag);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(1, r.id);
    EXPECT_EQ(0x7A01u, r.product);
    EXPECT_EQ(0, r.expert);
    EXPECT_EQ(0x8A3C5D21u, guid.Data1);
    EXPECT_EQ(0x1F, number);
    EXPECT_TRUE(flag);
    EXPECT_EQ(1, lookUp("daq::myalias").id);  // an alias of the same device

    // A zero GUID falls back to the bus address; 0x103E000 wins over 0x1005000; no "acqix".
    r = lookUp("BusDev");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(2, r.id);
    EXPECT_EQ(0x7A02u, r.product);
    EXPECT_EQ(1, r.expert);
    // No GUID tag: the bus address too, unless the GUID is asked for.
    EXPECT_EQ(3, lookUp("NoGuid").id);
    r = lookUp("NoGuid", kNotFound, &guid);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, r.code);
    EXPECT_EQ("error", qvtest::jsonMember(r.text, "error_constant").value_or(""));
    // The flag is read only when asked for, and its absence is then an error.
    bool unread = false;
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, lookUp("BusDev", kNotFound, nullptr, nullptr, &unread).code);

    // Another bus kind and no GUID: no identifier.
    r = lookUp("OtherBus");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(-52003, r.code);
    EXPECT_EQ(0, r.id);
    EXPECT_EQ("plomaStatusSoftwareFault", qvtest::jsonMember(r.text, "error_constant").value_or(""));
}

TEST_F(DeviceFinderFixture, ReportsAMissingDevice) {
    // Unknown to the service: the search's own code (S_FALSE is no error) in the comment.
    Lookup r = lookUp("Nobody");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(kNotFound, r.code);
    EXPECT_EQ("errorCodeIfResourceNotFound", qvtest::jsonMember(r.text, "error_constant").value_or(""));
    EXPECT_EQ("Original error: 0", commentOf(r.text));
    EXPECT_EQ(-1, r.expert);

    // A failed search: its code in the comment.
    qvtest::SysApiControl control;
    control.force("findPropertyBags", E_OUTOFMEMORY);
    r = lookUp("PXI1Slot2");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(kNotFound, r.code);
    EXPECT_EQ("Original error: -2147024882", commentOf(r.text));

    // A bag without a product id: found, yet reported with the not-found code.
    r = lookUp("NoProduct");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(kNotFound, r.code);
    EXPECT_EQ("Original error: -2147220619", commentOf(r.text));
    EXPECT_EQ(1, r.expert);

    // A not-found code of 0 leaves the status at success.
    r = lookUp("Nobody", 0);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(0, r.code);
    EXPECT_STREQ("{}", r.text.c_str());

    // A null name.
    r = lookUp(nullptr);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(static_cast<std::int32_t>(0xBFFA0001u), r.code);
}

TEST_F(DeviceFinderFixture, EntryPointsAndAnErrorGivenIn) {
    qvkord::DeviceFinder finder(kNotFound, qvkord::kDeviceFinderExperts);
    std::int32_t id = 0;
    std::uint32_t product = 0;
    std::int32_t expert = 5;
    std::int32_t found = -1;

    // The "find" forms skip the lookup on an error; the "look up" forms end it as not found.
    qverr::Status failed;
    failed.setCode(-5);
    finder.findDeviceByUtf8Name("PXI1Slot2", id, product, expert, failed, &found);
    EXPECT_EQ(-1, expert);
    EXPECT_EQ(0, id);
    EXPECT_EQ(-5, failed.code());
    EXPECT_TRUE(finder.lookUpDeviceByUtf8Name("PXI1Slot2", id, product, expert, failed) == false);
    EXPECT_EQ(kNotFound, failed.code());
    EXPECT_EQ("Original error: -5", commentOf(failed.text()));

    qverr::Status status;
    finder.findDeviceByName("MyAlias", id, product, expert, status, &found, 1);
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(0, found);
    EXPECT_EQ(1, id);
    EXPECT_EQ(0, expert);
    // A name in the language's code page (1252: e-acute) that the service does not know.
    finder.lookUpDeviceByName("Caf\xE9", id, product, expert, status, 1);
    EXPECT_EQ(kNotFound, status.code());

    std::int32_t a = 9;
    std::int32_t b = 9;
    std::int32_t c = 9;
    qverr::Status numbers;
    EXPECT_FALSE(finder.findDeviceNumbers("PXI1Slot2", a, b, &c, nullptr, numbers));
    EXPECT_EQ(kNotFound, numbers.code());
    EXPECT_EQ(0, a + b + c);
    qverr::Status none;
    EXPECT_FALSE(finder.findDeviceNumbers(nullptr, a, b, nullptr, nullptr, none));
    EXPECT_EQ(static_cast<std::int32_t>(0xBFFA0001u), none.code());
}

// Across processes: every helper is a process of its own on the test's machine; the test process
// itself keeps the table closed until it asks, so that the table lives only as long as helpers do.
TEST_F(DeviceFinderFixture, IdentifiersAreMachineWide) {
    {
        qvtest::HelperProcess first("qvtest_devicefinder_helper", {});
        qvtest::HelperProcess second("qvtest_devicefinder_helper", {});
        EXPECT_EQ("1 1 0", first.ask("find PXI1Slot2::INSTR"));
        EXPECT_EQ("1 1 0", second.ask("find myalias"));
        EXPECT_EQ("1 2 0", second.ask("find BusDev"));
        EXPECT_EQ("1 2 0", first.ask("find BusDev"));
        EXPECT_EQ(0, first.wait());
        EXPECT_EQ(0, second.wait());
    }
    // Every user has ended: the next one starts again from 1.
    qvtest::HelperProcess later("qvtest_devicefinder_helper", {});
    EXPECT_EQ("1 1 0", later.ask("find BusDev"));
}

TEST_F(DeviceFinderFixture, TheTableHoldsFiveHundredTwelveDevices) {
    qvtest::HelperProcess filler("qvtest_devicefinder_helper", {});
    EXPECT_EQ("512 0", filler.ask("fill 512 1000"));
    // This process opens the table the helper keeps alive: a new device fails, known ones are found.
    qverr::Status status;
    GUID fresh{1, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(0, qvkord::getDeviceIdForGuid(fresh, status));
    EXPECT_EQ(-52003, status.code());
    qverr::Status again;
    GUID known{1000 + 41, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(42, qvkord::getDeviceIdForGuid(known, again));
    EXPECT_EQ(0, again.code());
    EXPECT_EQ("512 0", filler.ask("fill 1 1511"));
    EXPECT_EQ("1 0 -52003", filler.ask("find PXI1Slot2"));
}

}  // namespace
