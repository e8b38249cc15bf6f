// The framework layer over the stand-in system-configuration library: the process-wide handle,
// the device search of session open, bag handles, the operations' failures and the notification
// sink.
#include "foundation/qv/cor/Exception.h"
#include "foundation/qverr/Exception.h"
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"
#include "sysapiwrap/framework/FrameworkHandle.h"
#include "sysapiwrap/propbag/CyzDynamicPropertyBag.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using sysapiwrap::HResultException;
using sysapiwrap::PropertyBagHandle;

constexpr ULONG kProduct = qvsysTags::kProductId;
constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005u);

// The stand-in installed with a few devices.
struct SysApiFixture : ::testing::Test {
    void SetUp() override {
        qvtest::installSysApi();
        qvtest::writeSysDevices({
            {{"PXI1Slot2", "MyDev"}, {"uint32 0x1005000 0x7A01", "bool 0x1009000 1"}},
            {{"Twin", "PXI1Slot3"}, {"uint32 0x1005000 0x7A02"}},
            {{"twin", "PXI1Slot4"}, {"uint32 0x1005000 0x7A03"}},
        });
    }
};

HRESULT codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HResultException& e) {
        return e.code();
    }
    return S_OK;
}

TEST(FrameworkHandle, InstantiationFailsThenSucceeds) {
    // No library: the loader's error, and nothing is kept.
    try {
        sysapiwrap::getFrameworkHandle();
        FAIL() << "no exception";
    } catch (const HResultException& e) {
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), e.code());
        EXPECT_EQ("sysapiwrap/framework/FrameworkHandle", qvtest::jsonMember(e.what(), "file").value_or(""));
        EXPECT_EQ("qvtavrelRemote", qvtest::jsonMember(e.what(), "component").value_or(""));
        EXPECT_FALSE(qvtest::jsonMember(e.what(), "error_constant"));
        EXPECT_TRUE(qvtest::jsonMember(e.what(), "line"));
    }
    // A library without the entry point.
    qvtest::installStandin("gvrt", "qvsysapi");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), codeOf([] { sysapiwrap::getFrameworkHandle(); }));
    qvtest::installSysApi();
    qvtest::SysApiControl control;
    control.force("instantiate", kDenied, 1);
    EXPECT_EQ(kDenied, codeOf([] { sysapiwrap::getFrameworkHandle(); }));
    sysapiwrap::DefaultFramework& first = sysapiwrap::getFrameworkHandle();
    EXPECT_EQ(&first, &sysapiwrap::getFrameworkHandle());
    EXPECT_EQ(2, control.instantiations());
    EXPECT_EQ("qvtavrelbrx,acqix,qvtavrelvq6x", control.lastExperts());

    // A success that hands out no framework is unexpected.
    control.forceNoFramework(1);
    try {
        sysapiwrap::DefaultFrameworkHandle handle("x");
        FAIL() << "no exception";
    } catch (const sysapiwrap::UnexpectedException& e) {
        EXPECT_EQ(E_UNEXPECTED, e.code());
    }
}

TEST_F(SysApiFixture, FindDeviceNoneOneAndTwo) {
    qvtest::SysApiControl control;
    sysapiwrap::DefaultFramework& framework = sysapiwrap::getFrameworkHandle();
    qvtavrelsharedsource::SysAPIHelper helper(framework, qvtavrelsharedsource::sessionDeviceFilter());
    const int32_t baseline = control.liveObjects();  // the framework

    // No match: the handle still refers to its empty in-process bag.
    PropertyBagHandle device;
    IyzSysPropertyBag4* before = device.get();
    EXPECT_FALSE(helper.findDevice("Unknown", device));
    EXPECT_EQ(before, device.get());
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, codeOf([&] { device.getUInt32(kProduct); }));

    // One match, by another of its names and in another letter case.
    EXPECT_TRUE(helper.findDevice("mydev", device));
    EXPECT_EQ(0x7A01u, device.getUInt32(kProduct));
    EXPECT_TRUE(device.getBool(qvsysTags::kFlag));
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, codeOf([&] { device.getBool(kProduct); }));

    // Two matches.
    try {
        helper.findDevice("TWIN", device);
        FAIL() << "no exception";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(static_cast<int32_t>(0xBFFA9175u), e.code());
        const std::string text = e.what();
        EXPECT_EQ("qvyzl::kErrorAmbiguousResourceName", qvtest::jsonMember(text, "error_constant").value_or(""));
        EXPECT_EQ("qvtavrelSharedSource/sysAPITools/SysAPIHelper", qvtest::jsonMember(text, "file").value_or(""));
        EXPECT_EQ("kUsageTypeRequestedDeviceName",
                  qvtest::jsonMember(text, "translator_info.ordered_data.0.usage").value_or(""));
        EXPECT_EQ("TWIN", qvtest::jsonMember(text, "translator_info.ordered_data.0.value").value_or(""));
    }
    EXPECT_EQ(0x7A01u, device.getUInt32(kProduct));  // unchanged

    // Everything but the device's bag was released: criteria, enumerators, the other items.
    EXPECT_EQ(baseline + 1, control.liveObjects());
    device = PropertyBagHandle();
    EXPECT_EQ(baseline, control.liveObjects());
}

TEST_F(SysApiFixture, SearchSkipsItemsThatAreNoBags) {
    qvtest::SysApiControl control;
    sysapiwrap::DefaultFramework& framework = sysapiwrap::getFrameworkHandle();
    const std::string filter = qvtavrelsharedsource::sessionDeviceFilter();
    PropertyBagHandle criteria = framework.createPropertyBag();
    criteria.setString(qvsysTags::kResourceName, "twin");
    for (int32_t position : {0, 1, 5}) {
        control.slipForeignItem(position);
        const std::vector<PropertyBagHandle> found = framework.findPropertyBags(filter, 2, criteria);
        ASSERT_EQ(2u, found.size()) << position;
        EXPECT_EQ(0x7A02u, found[0].getUInt32(kProduct));
        EXPECT_EQ(0x7A03u, found[1].getUInt32(kProduct));
    }
    control.slipForeignItem(-1);
    criteria.setString(qvsysTags::kResourceName, "nothing");
    EXPECT_TRUE(framework.findPropertyBags(filter, 2, criteria).empty());
    // The framework's own failures are raised unchanged.
    EXPECT_EQ(E_INVALIDARG, codeOf([&] { framework.findPropertyBags("//elsewhere/x", 2, criteria); }));
    control.force("createPropertyBag", E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, codeOf([&] { framework.createPropertyBag(); }));
}

TEST_F(SysApiFixture, OperationsRaiseFailures) {
    sysapiwrap::DefaultFramework& framework = sysapiwrap::getFrameworkHandle();
    PropertyBagHandle bag = framework.createPropertyBag();
    try {
        framework.applyTags(bag, {}, true);
        FAIL() << "no exception";
    } catch (const sysapiwrap::InvalidArgException& e) {
        EXPECT_EQ(E_INVALIDARG, e.code());
    }
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.applyTags(bag, {1, 2}, false); }));
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.setOption("x", 1); }));
    bool flag = true;
    std::string text = "old";
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.queryItemState("x", 1, flag, text); }));
    EXPECT_FALSE(flag);  // filled before the result was tested
    EXPECT_EQ("", text);
    // A text that is not UTF-8 is refused before the bag is called.
    EXPECT_THROW(bag.setString(1, "\xC3("), qv::cor::exception::InvalidSequence);
    EXPECT_THROW(bag.setStringResult(1, "\xC3("), qv::cor::exception::InvalidSequence);
    EXPECT_EQ(S_FALSE, bag.get()->HasProperty(1));
    EXPECT_EQ(S_OK, bag.setStringResult(1, "\xC3\xA9"));
}

TEST(PropertyBagHandle, AssignmentKeepsOrSwapsReferences) {
    QVComPtr<IyzSysPropertyBag4> a(createDynamicPropertyBag());
    QVComPtr<IyzSysPropertyBag4> b(createDynamicPropertyBag());
    auto count = [](IyzSysPropertyBag4* bag) {
        bag->AddRef();
        return bag->Release();
    };
    PropertyBagHandle first(a.get());
    PropertyBagHandle second(first);
    EXPECT_EQ(3u, count(a.get()));
    first = second;  // the same object
    first = first;
    EXPECT_EQ(3u, count(a.get()));
    second = PropertyBagHandle(b.get());
    EXPECT_EQ(2u, count(a.get()));
    EXPECT_EQ(2u, count(b.get()));
    EXPECT_THROW(PropertyBagHandle(nullptr), sysapiwrap::UnexpectedException);
}

// An enumerator over a few names, for the notification sink.
class Names final : public IyzSysEnumString {
public:
    explicit Names(std::vector<std::u16string> names) : names_(std::move(names)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Next(ULONG, BSTR* texts, ULONG* fetched) override {
        ++steps;
        if (next_ == names_.size()) {
            if (fetched != nullptr) {
                *fetched = 0;
            }
            return S_FALSE;
        }
        *texts = SysAllocString(names_[next_++].c_str());
        if (fetched != nullptr) {
            *fetched = 1;
        }
        return S_OK;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IyzSysEnumString**) override { return E_NOTIMPL; }
    int steps = 0;

private:
    std::vector<std::u16string> names_;
    size_t next_ = 0;
};

struct Recorder final : sysapiwrap::NotificationCallback {
    void notify(ULONG event, const std::vector<std::string>& names) override {
        events.push_back(event);
        seen = names;
        if (fail == 1) {
            throw HResultException(static_cast<HRESULT>(0x80040999u), "here", 1, nullptr);
        }
        if (fail == 2) {
            throw std::runtime_error("other");
        }
    }
    std::vector<ULONG> events;
    std::vector<std::string> seen;
    int fail = 0;
};

TEST(NotificationSink, DeliversNamesAndNeverThrows) {
    QVComPtr<IyzSysNotificationHandler> sink(CQVComObject<sysapiwrap::CyzNotificationHandler>::create());
    Names names({u"Dev1", u"D\u00E9v2"});
    EXPECT_EQ(S_FALSE, sink->Notify(0, 5, &names));
    EXPECT_EQ(0, names.steps);
    Recorder recorder;
    const ULONG64 context = reinterpret_cast<ULONG64>(static_cast<sysapiwrap::NotificationCallback*>(&recorder));
    EXPECT_EQ(E_POINTER, sink->Notify(context, 5, nullptr));
    EXPECT_EQ(S_OK, sink->Notify(context, 5, &names));
    EXPECT_EQ(std::vector<ULONG>{5}, recorder.events);
    EXPECT_EQ((std::vector<std::string>{"Dev1", "D\xC3\xA9v2"}), recorder.seen);

    recorder.fail = 1;
    Names more({u"x"});
    EXPECT_EQ(static_cast<HRESULT>(0x80040999u), sink->Notify(context, 6, &more));
    recorder.fail = 2;
    Names last({});
    EXPECT_EQ(E_FAIL, sink->Notify(context, 7, &last));
}

}  // namespace
