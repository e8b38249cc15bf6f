// The framework manager of the device finder and its device-bag search, over the stand-in
// system-configuration library.
#include "qvkord/SysAPIFrameworkMgr.h"
#include "sysapiwrap/propbag/QVComObject.h"
#include "tests/support/qvjson.h"
#include "tests/support/sysconfig.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The list handed to the first start of the framework; SecondStartIsIgnored expects the library to
// receive exactly this text even after a later start with another list.
const WCHAR kExperts[] = u"qvtavrelbrx,acqix,qvtavrelvq6x";
// Status code of a search that finds more than one eligible bag under a name; kept as int32_t so
// it compares directly with Status::code().
constexpr int32_t kAmbiguous = static_cast<int32_t>(0x80040375u);
constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// Builds one device entry: its name, a uint32 product tag 0x1005000 holding the product text, then
// any extra properties in the same "type tag value" form; device("Mixed", "2", {"int32 0x1024000
// 0"}) gives "uint32 0x1005000 2" followed by "int32 0x1024000 0".
qvtest::SysDevice device(const char* name, const char* product, std::vector<std::string> more = {}) {
    qvtest::SysDevice d{{name}, {std::string("uint32 0x1005000 ") + product}};
    d.properties.insert(d.properties.end(), more.begin(), more.end());
    return d;
}
// An int32 tag 0x1024000 of 1 makes a bag eligible; the Mixed cases show that an absent tag, a
// value of 0, or the same tag as uint32 are all passed over.
const std::string kPresent = "int32 0x1024000 1";
// A set bool 0x12000000 tag settles a tie of two eligible bags in favour of the one without it; a
// clear tag counts the same as an absent one, as BothClear shows.
const std::string kFlagged = "bool 0x12000000 1";

struct SearchFixture : ::testing::Test {
    void SetUp() override {
        // Every test of the fixture starts from the installed library and a freshly written device
        // list.
        qvtest::installSysApi();
        // Entries sharing a name are written in product order, so FlagFirst and FlagSecond put the
        // flagged bag in each of the two positions.
        qvtest::writeSysDevices({
            device("Solo", "1", {kPresent}),
            device("Mixed", "1"),
            device("Mixed", "2", {"int32 0x1024000 0"}),
            device("Mixed", "3", {kPresent}),
            device("Mixed", "4", {"uint32 0x1024000 1"}),
            device("FlagFirst", "1", {kPresent, kFlagged}),
            device("FlagFirst", "2", {kPresent}),
            device("FlagSecond", "1", {kPresent}),
            device("FlagSecond", "2", {kPresent, kFlagged}),
            device("BothClear", "1", {kPresent, "bool 0x12000000 0"}),
            device("BothClear", "2", {kPresent}),
            device("BothSet", "1", {kPresent, kFlagged}),
            device("BothSet", "2", {kPresent, kFlagged}),
            device("Three", "1", {kPresent, kFlagged}),
            device("Three", "2", {kPresent}),
            device("Three", "3", {kPresent}),
        });
    }

    // The product of the bag found for `name` (0: none), the status's code in `code`.
    ULONG search(const char16_t* name, int32_t& code) {
        // Each call starts the framework again; only the first start counts, so repeated searches
        // in one test reuse one framework.
        qverr::Status status;
        qvkord::startSysAPIFramework(kExperts, status);
        IyzSysPropertyBag4* bag = nullptr;
        qvkord::findDeviceBag(name, &bag, status);
        // The code is reported whether or not a bag came back, so the caller sees 0, kAmbiguous or
        // a failure code alike.
        code = status.code();
        ULONG product = 0;
        if (bag != nullptr) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(S_OK, bag->GetUInt32(qvsysTags::kProductId, &product));
            // Releasing each found bag is what lets ChoosesOneEligibleBag end with a single live
            // object.
            bag->Release();
        }
        return product;
    }
};

TEST_F(SearchFixture, ChoosesOneEligibleBag) {
    qvtest::SysApiControl control;
    // One non-bag item stays in the search results until the -1 below takes it out again.
    control.slipForeignItem(1);  // an item that is no bag at all is never eligible
    // A name may differ from the written one in case and still match, as "solo" finds Solo.
    struct Case {
        const char16_t* name;
        ULONG product;
        int32_t code;
    } cases[] = {
        {u"Solo", 1, 0},
        {u"solo", 1, 0},
        {u"Mixed", 3, 0},       // tag absent, 0, or not an int32: not eligible
        {u"FlagFirst", 2, 0},   // the unflagged one, in either order
        {u"FlagSecond", 1, 0},
        {u"BothClear", 0, kAmbiguous},
        {u"BothSet", 0, kAmbiguous},
        {u"Three", 0, kAmbiguous},  // three, though the first two had resolved to one
    };
    for (const Case& c : cases) {
        // Preset to a nonzero value; search overwrites it with the status code.
        int32_t code = 1;
        // A failure is labelled with the length of the name being searched.
        EXPECT_EQ(c.product, search(c.name, code)) << std::u16string(c.name).size();
        EXPECT_EQ(c.code, code);
    }
    control.slipForeignItem(-1);
    // Everything of the searches was released: only the manager's framework is alive.
    EXPECT_EQ(1, control.liveObjects());
}

// Four threads make the first search at once; a single instantiation afterwards shows the
// framework is created once and shared, not once per thread.
TEST_F(SearchFixture, ConcurrentFirstSearchesShareOneInstantiation) {
    qvtest::SysApiControl control;
    ULONG products[4] = {};
    int32_t codes[4] = {1, 1, 1, 1};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread([&, i] { products[i] = search(u"Solo", codes[i]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(1u, products[i]);
        EXPECT_EQ(0, codes[i]);
    }
    EXPECT_EQ(1, control.instantiations());
}

// A name no device carries yields no bag and adds nothing: a warning already in the status keeps
// its code 5, and the text stays the empty JSON object.
TEST_F(SearchFixture, UnknownNameLeavesStatusAlone) {
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    status.setCode(5);  // a warning stays as it was
    IyzSysPropertyBag4* bag = nullptr;
    qvkord::findDeviceBag(u"Nobody", &bag, status);
    EXPECT_EQ(nullptr, bag);
    EXPECT_EQ(5, status.code());
    EXPECT_STREQ("{}", status.text());
}

// An ambiguous name leaves the bag null and records kAmbiguous, with JSON details naming the file
// and component where the ambiguity was found.
TEST_F(SearchFixture, AmbiguityIsReportedWithItsSite) {
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    IyzSysPropertyBag4* bag = nullptr;
    qvkord::findDeviceBag(u"BothSet", &bag, status);
    EXPECT_EQ(nullptr, bag);
    EXPECT_EQ(kAmbiguous, status.code());
    EXPECT_EQ("error", qvtest::jsonMember(status.text(), "error_constant").value_or(""));
    EXPECT_EQ("qvkord/SysAPIFrameworkMgr", qvtest::jsonMember(status.text(), "file").value_or(""));
    EXPECT_EQ("qvtavrelRemote", qvtest::jsonMember(status.text(), "component").value_or(""));
    // An error given in is never overwritten.
    qvkord::findDeviceBag(u"Solo", &bag, status);
    // The earlier ambiguity error blocks the search for Solo, which would succeed on a clean
    // status.
    EXPECT_EQ(nullptr, bag);
    EXPECT_EQ(kAmbiguous, status.code());
}

// Forced library failures pass their code straight into the status.
TEST_F(SearchFixture, SearchFailuresAndMissingArguments) {
    qvtest::SysApiControl control;
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    IyzSysPropertyBag4* bag = nullptr;
    control.force("findPropertyBags", E_OUTOFMEMORY);
    qvkord::findDeviceBag(u"Solo", &bag, status);
    EXPECT_EQ(E_OUTOFMEMORY, status.code());
    // Release clears the status between steps; otherwise the earlier error would stop the next
    // search, as AmbiguityIsReportedWithItsSite shows.
    status.release();
    control.force("createPropertyBag", E_FAIL);
    qvkord::findDeviceBag(u"Solo", &bag, status);
    EXPECT_EQ(E_FAIL, status.code());
    status.release();
    // A null name, like a null output pointer below, is reported as the software fault -52003.
    qvkord::findDeviceBag(nullptr, &bag, status);
    EXPECT_EQ(-52003, status.code());
    status.release();
    qvkord::findDeviceBag(u"Solo", nullptr, status);
    EXPECT_EQ(-52003, status.code());
    EXPECT_EQ("qvplomaerr_softwareFaultPLOMAInternalUseOnly", qvtest::jsonMember(status.text(), "error_constant").value_or(""));
    // Only the framework remains alive after all these failures, so none of them left a bag or
    // result list behind.
    EXPECT_EQ(1, control.liveObjects());
}

// Without any start, both fetching the framework and searching report the software fault -52003.
TEST(FrameworkManager, FetchBeforeStartIsASoftwareFault) {
    qverr::Status status;
    EXPECT_EQ(nullptr, qvkord::getSysAPIFramework(status));
    EXPECT_EQ(-52003, status.code());
    IyzSysPropertyBag4* bag = nullptr;
    status.release();
    qvkord::findDeviceBag(u"Solo", &bag, status);
    EXPECT_EQ(-52003, status.code());
}

// An instantiation failure is remembered: every later search reports kDenied, and the single
// instantiation shows it is not attempted again.
TEST(FrameworkManager, FailedInstantiationIsKeptAndNeverRetried) {
    qvtest::installSysApi();
    qvtest::SysApiControl control;
    control.force("instantiate", kDenied, 1);
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    EXPECT_EQ(0, status.code());  // the start itself does not wait
    for (int i = 0; i < 3; ++i) {
        qverr::Status each;
        IyzSysPropertyBag4* bag = nullptr;
        qvkord::findDeviceBag(u"Solo", &bag, each);
        EXPECT_EQ(kDenied, each.code());
        EXPECT_EQ("error", qvtest::jsonMember(each.text(), "error_constant").value_or(""));
        EXPECT_EQ(nullptr, bag);
    }
    EXPECT_EQ(1, control.instantiations());
}

// No installSysApi here, so the library cannot be loaded and fetching gives the module-not-found
// HRESULT; installing it later leaves that first result in place.
TEST(FrameworkManager, MissingLibraryAndEmptySuccess) {
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    EXPECT_EQ(nullptr, qvkord::getSysAPIFramework(status));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), status.code());
    // Installed afterwards: the first failure stays.
    qvtest::installSysApi();
    qverr::Status later;
    EXPECT_EQ(nullptr, qvkord::getSysAPIFramework(later));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), later.code());
}

// The library reports success but yields no framework; fetching then gives the software fault
// -52003 rather than a null with code 0.
TEST(FrameworkManager, SuccessWithoutFramework) {
    qvtest::installSysApi();
    qvtest::SysApiControl control;
    control.forceNoFramework(1);
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    EXPECT_EQ(nullptr, qvkord::getSysAPIFramework(status));
    EXPECT_EQ(-52003, status.code());
}

// A second start with another list neither creates a second framework nor replaces the first list,
// and both fetches return the same pointer.
TEST(FrameworkManager, SecondStartIsIgnored) {
    qvtest::installSysApi();
    qvtest::SysApiControl control;
    qverr::Status status;
    qvkord::startSysAPIFramework(kExperts, status);
    qvkord::startSysAPIFramework(u"other", status);
    ISysFramework* framework = qvkord::getSysAPIFramework(status);
    EXPECT_NE(nullptr, framework);
    EXPECT_EQ(framework, qvkord::getSysAPIFramework(status));
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(1, control.instantiations());
    EXPECT_EQ("qvtavrelbrx,acqix,qvtavrelvq6x", control.lastExperts());
}

}  // namespace
