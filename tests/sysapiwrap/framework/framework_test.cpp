// The framework layer over the stand-in system-configuration library: the process-wide handle,
// the device search of session open, bag handles, the operations' failures and the notification
// sink.
#include "foundation/qv/cor/Exception.h"
#include "foundation/qverr/Exception.h"
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"
#include "sysapiwrap/framework/FrameworkHandle.h"
#include "sysapiwrap/framework/WideText.h"
#include "sysapiwrap/propbag/CyzDynamicPropertyBag.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sysapiwrap::HResultException;
using sysapiwrap::PropertyBagHandle;

// The property tag that holds each device's product number in the fixture's device file.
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

// Example: a call that throws HResultException with E_NOTIMPL gives E_NOTIMPL; a call that returns
// normally gives S_OK. Other exceptions pass through to the test.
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
        // This is not a fixture test and nothing has been installed yet, so loading the library
        // fails.
        sysapiwrap::getFrameworkHandle();
        FAIL() << "no exception";
    } catch (const HResultException& e) {
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), e.code());
        // The exception's text is a JSON status elaboration, so the test reads its members through
        // jsonMember.
        EXPECT_EQ("sysapiwrap/framework/FrameworkHandle", qvtest::jsonMember(e.what(), "file").value_or(""));
        EXPECT_EQ("qvtavrelRemote", qvtest::jsonMember(e.what(), "component").value_or(""));
        EXPECT_FALSE(qvtest::jsonMember(e.what(), "error_constant"));
        EXPECT_TRUE(qvtest::jsonMember(e.what(), "line"));
    }
    // A library without the entry point.
    qvtest::installStandin("gvrt", "qvsysapi");
    // gvrt installed under the name qvsysapi loads, but lacks the entry point.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), codeOf([] { sysapiwrap::getFrameworkHandle(); }));
    qvtest::installSysApi();
    qvtest::SysApiControl control;
    // Only the next instantiation answers kDenied, so the call after it succeeds.
    control.force("instantiate", kDenied, 1);
    EXPECT_EQ(kDenied, codeOf([] { sysapiwrap::getFrameworkHandle(); }));
    // The success is kept: a second call returns the same object.
    sysapiwrap::DefaultFramework& first = sysapiwrap::getFrameworkHandle();
    EXPECT_EQ(&first, &sysapiwrap::getFrameworkHandle());
    // Two instantiations: the forced failure and the success. The loader failures before them
    // never reached the library.
    EXPECT_EQ(2, control.instantiations());
    EXPECT_EQ("qvtavrelbrx,acqix,qvtavrelvq6x", control.lastExperts());

    // A success that hands out no framework is unexpected.
    control.forceNoFramework(1);
    try {
        // A handle built directly, while the library reports success without handing out a
        // framework.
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
    // Taken after the framework exists, so the framework itself is part of the baseline.
    const int32_t baseline = control.liveObjects();  // the framework

    // No match: the handle still refers to its empty in-process bag.
    PropertyBagHandle device;
    // A default handle already holds a bag, and the failed search must leave it in place.
    IyzSysPropertyBag4* before = device.get();
    EXPECT_FALSE(helper.findDevice("Unknown", device));
    EXPECT_EQ(before, device.get());
    // That bag is empty, so any getter reports that the property is absent.
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, codeOf([&] { device.getUInt32(kProduct); }));

    // One match, by another of its names and in another letter case.
    EXPECT_TRUE(helper.findDevice("mydev", device));
    // "mydev" matched the device named "MyDev", whose product number is 0x7A01.
    EXPECT_EQ(0x7A01u, device.getUInt32(kProduct));
    EXPECT_TRUE(device.getBool(qvsysTags::kFlag));
    // The product number is stored as uint32, so reading it as bool gives a type error.
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, codeOf([&] { device.getBool(kProduct); }));

    // Two matches.
    try {
        // "TWIN" matches both "Twin" and "twin", which makes the name ambiguous.
        helper.findDevice("TWIN", device);
        FAIL() << "no exception";
    } catch (const qverr::Exception& e) {
        // The test expects this exact code for the ambiguous name.
        EXPECT_EQ(static_cast<int32_t>(0xBFFA9175u), e.code());
        const std::string text = e.what();
        EXPECT_EQ("qvyzl::kErrorAmbiguousResourceName", qvtest::jsonMember(text, "error_constant").value_or(""));
        EXPECT_EQ("qvtavrelSharedSource/sysAPITools/SysAPIHelper", qvtest::jsonMember(text, "file").value_or(""));
        EXPECT_EQ("kUsageTypeRequestedDeviceName",
                  qvtest::jsonMember(text, "translator_info.ordered_data.0.usage").value_or(""));
        EXPECT_EQ("TWIN", qvtest::jsonMember(text, "translator_info.ordered_data.0.value").value_or(""));
    }
    // The ambiguous search did not replace the bag found earlier.
    EXPECT_EQ(0x7A01u, device.getUInt32(kProduct));  // unchanged

    // Everything but the device's bag was released: criteria, enumerators, the other items.
    EXPECT_EQ(baseline + 1, control.liveObjects());
    // Releasing the last handle brings the count back to the baseline.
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
    // A name that matches nothing gives an empty list, not an error.
    EXPECT_TRUE(framework.findPropertyBags(filter, 2, criteria).empty());
    // The framework's own failures are raised unchanged.
    EXPECT_EQ(E_INVALIDARG, codeOf([&] { framework.findPropertyBags("//elsewhere/x", 2, criteria); }));
    // Only the next bag creation fails, and its code reaches the caller unchanged.
    control.force("createPropertyBag", E_OUTOFMEMORY);
    EXPECT_EQ(E_OUTOFMEMORY, codeOf([&] { framework.createPropertyBag(); }));
}

TEST_F(SysApiFixture, OperationsRaiseFailures) {
    sysapiwrap::DefaultFramework& framework = sysapiwrap::getFrameworkHandle();
    PropertyBagHandle bag = framework.createPropertyBag();
    try {
        // An empty tag list with true is refused before the service is called, as
        // InvalidArgException.
        framework.applyTags(bag, {}, true);
        FAIL() << "no exception";
    } catch (const sysapiwrap::InvalidArgException& e) {
        EXPECT_EQ(E_INVALIDARG, e.code());
    }
    // Non-empty tags reach the service, which has not been told to answer and gives E_NOTIMPL.
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.applyTags(bag, {1, 2}, false); }));
    // setOption likewise reaches the service and gets E_NOTIMPL.
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.setOption("x", 1); }));
    bool flag = true;
    std::string text = "old";
    // The outputs start as true and "old", so the checks below can see them overwritten.
    EXPECT_EQ(E_NOTIMPL, codeOf([&] { framework.queryItemState("x", 1, flag, text); }));
    // The output flag is reset even though the call failed.
    EXPECT_FALSE(flag);  // filled before the result was tested
    EXPECT_EQ("", text);
    // A text that is not UTF-8 is refused before the bag is called.
    EXPECT_THROW(bag.setString(1, "\xC3("), qv::cor::exception::InvalidSequence);
    // Invalid UTF-8 is refused on this path too, and nothing is written to the bag.
    EXPECT_THROW(bag.setStringResult(1, "\xC3("), qv::cor::exception::InvalidSequence);
    // S_FALSE shows that neither refused call stored property 1.
    EXPECT_EQ(S_FALSE, bag.get()->HasProperty(1));
    // Valid UTF-8 (é) goes through.
    EXPECT_EQ(S_OK, bag.setStringResult(1, "\xC3\xA9"));
}

TEST(PropertyBagHandle, AssignmentKeepsOrSwapsReferences) {
    QVComPtr<IyzSysPropertyBag4> a(createDynamicPropertyBag());
    QVComPtr<IyzSysPropertyBag4> b(createDynamicPropertyBag());
    // AddRef followed by Release leaves the count unchanged and returns its current value.
    auto count = [](IyzSysPropertyBag4* bag) {
        bag->AddRef();
        return bag->Release();
    };
    PropertyBagHandle first(a.get());
    PropertyBagHandle second(first);
    // Three references: `a` itself, `first` and its copy `second`.
    EXPECT_EQ(3u, count(a.get()));
    first = second;  // the same object
    // Assigning the same object, or a handle to itself, must not change the count.
    first = first;
    EXPECT_EQ(3u, count(a.get()));
    // Replacing second's bag releases one reference to a and adds one to b.
    second = PropertyBagHandle(b.get());
    EXPECT_EQ(2u, count(a.get()));
    EXPECT_EQ(2u, count(b.get()));
    // A handle refuses a null bag.
    EXPECT_THROW(PropertyBagHandle(nullptr), sysapiwrap::UnexpectedException);
}

// An enumerator over a few names, for the notification sink.
class Names final : public IyzSysEnumString {
public:
    explicit Names(std::vector<std::u16string> names) : names_(std::move(names)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The enumerator lives on the stack, so reference counting is a no-op.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Ignores the requested count and hands out one name per call. Once every name is out it
    // answers S_FALSE with nothing fetched.
    HRESULT Next(ULONG, BSTR* texts, ULONG* fetched) override {
        // Counts every call, so a test can tell whether the sink walked the enumerator at all.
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
        // 1 throws an HResultException and 2 throws a non-HResult exception, to check how the sink
        // turns each into a result.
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
    // A zero context answers S_FALSE without reading a single name.
    EXPECT_EQ(S_FALSE, sink->Notify(0, 5, &names));
    EXPECT_EQ(0, names.steps);
    Recorder recorder;
    // The context is the callback's address, cast to the NotificationCallback base the sink
    // expects.
    const ULONG64 context = reinterpret_cast<ULONG64>(static_cast<sysapiwrap::NotificationCallback*>(&recorder));
    // A null enumerator is refused with E_POINTER.
    EXPECT_EQ(E_POINTER, sink->Notify(context, 5, nullptr));
    EXPECT_EQ(S_OK, sink->Notify(context, 5, &names));
    EXPECT_EQ(std::vector<ULONG>{5}, recorder.events);
    // The UTF-16 names come back as UTF-8: é becomes the two bytes C3 A9.
    EXPECT_EQ((std::vector<std::string>{"Dev1", "D\xC3\xA9v2"}), recorder.seen);

    recorder.fail = 1;
    Names more({u"x"});
    // An HResultException thrown by the callback turns into its own code.
    EXPECT_EQ(static_cast<HRESULT>(0x80040999u), sink->Notify(context, 6, &more));
    recorder.fail = 2;
    Names last({});
    // Any other exception turns into E_FAIL. The empty enumerator shows the callback still runs
    // with no names.
    EXPECT_EQ(E_FAIL, sink->Notify(context, 7, &last));
}

// The resource-name text of a bag or of another object ("(no bag)" when it is none).
std::string nameOf(IUnknown* object) {
    QVComPtr<IyzSysPropertyBag4> bag;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_IyzSysPropertyBag4, reinterpret_cast<void**>(bag.out()))) || !bag) {
        return "(no bag)";
    }
    sysapiwrap::BstrOut text;
    bag->GetString(qvsysTags::kResourceName, text.out());
    return text.utf8();
}

// What an operation handed back, as one text: only what differs from nothing.
struct Outputs {
    bool flag = false;
    std::string text;
    std::string second;
    std::int32_t number = 0;
    HRESULT hr = S_OK;
    std::vector<std::string> items;

    // Only set outputs appear, separated by single spaces. Example: flag true, text "a", hr 2
    // gives "flag text=a hr=2". hr prints in decimal.
    std::string describe() const {
        std::string d;
        auto add = [&](const std::string& part) { d += (d.empty() ? "" : " ") + part; };
        if (flag) {
            add("flag");
        }
        if (!text.empty()) {
            add("text=" + text);
        }
        if (!second.empty()) {
            add("second=" + second);
        }
        if (number != 0) {
            add("number=" + std::to_string(number));
        }
        if (hr != S_OK) {
            add("hr=" + std::to_string(hr));
        }
        for (const std::string& item : items) {
            add("item=" + item);
        }
        return d;
    }
    void bags(const std::vector<PropertyBagHandle>& handles) {
        // A bag without a resource name gives "item=", which the table expects for bags the
        // service created fresh.
        for (const PropertyBagHandle& h : handles) {
            items.push_back(nameOf(h.get()));
        }
    }
};

// Every operation of the framework handle, one call each: what the service received (method
// position and arguments) and what the operation handed back, first with a service that answers
// a success other than S_OK, then with one that fails.
TEST_F(SysApiFixture, EveryOperationCallsItsMethodWithItsArgumentsAndHandsBackItsResults) {
    qvtest::SysApiControl control;
    sysapiwrap::DefaultFramework& f = sysapiwrap::getFrameworkHandle();
    // Taken before any operation, so the check after the block shows that everything handed out
    // was released.
    const int32_t baseline = control.liveObjects();
    Recorder recorder;
    const ULONG64 context = reinterpret_cast<ULONG64>(static_cast<sysapiwrap::NotificationCallback*>(&recorder));
    const std::string e = " \xC3\xA9";  // é, which every text the service hands out ends with
    {
        PropertyBagHandle b = f.createPropertyBag();
        b.setString(qvsysTags::kResourceName, "MyDev");
        // Clears the record of the setup calls, so the first operation's record stands alone.
        control.takeCalls();

        // kRaised: a failure is thrown. kIgnored: the operation returns normally despite it.
        // kNotAnswered: the service does not answer that call, so the failing pass skips it.
        enum Failure { kRaised, kIgnored, kNotAnswered };
        struct Operation {
            const char* what;
            std::function<void(Outputs&)> call;
            std::string received;  // the service's record of the calls, "; " between two
            std::string answered;  // the outputs with a success
            Failure failure;
            std::string failed;    // the outputs when the failure was raised
        };
        const Operation operations[] = {
            {"createPropertyBag", [&](Outputs& o) { o.bags({f.createPropertyBag()}); }, "10", "item=", kNotAnswered, ""},
            {"enumPropertyBags", [&](Outputs& o) { o.bags(f.enumPropertyBags("n3")); }, "3 n3",
             "item=m3.1 item=m3.2", kRaised, ""},
            {"findPropertyBags", [&](Outputs& o) { o.bags(f.findPropertyBags("//localhost/x", 2, b)); },
             "4 //localhost/x|2|bag:MyDev", "item=", kNotAnswered, ""},
            {"enumNames", [&](Outputs& o) { o.items = f.enumNames("n5"); }, "5 n5", "item=m5.1" + e + " item=m5.2",
             kRaised, ""},
            {"getPropertyBag", [&](Outputs& o) { o.bags({f.getPropertyBag("n\xC3\xA9")}); }, "6 n\xC3\xA9",
             "item=m6.1", kRaised, ""},
            {"enumObjects",
             [&](Outputs& o) {
                 for (const QVComPtr<IUnknown>& object : f.enumObjects("n7")) {
                     o.items.push_back(nameOf(object.get()));
                 }
             },
             "7 n7", "item=m7.1 item=m7.2", kRaised, ""},
            {"registerNotification",
             [&](Outputs& o) {
                 f.registerNotification("n8", context);
                 recorder.seen.clear();
                 o.hr = control.notifyRegistered(9);
                 o.number = recorder.events.empty() ? 0 : static_cast<std::int32_t>(recorder.events.back());
                 o.items = recorder.seen;
             },
             "8 n8|sink|" + std::to_string(context), "number=9 item=m8.1" + e + " item=m8.2", kRaised, ""},
            {"unregisterNotification",
             [&](Outputs& o) {
                 f.unregisterNotification("n8");
                 o.hr = control.notifyRegistered(9);
             },
             "8 n8|(null)|0", "hr=-1", kIgnored, "hr=-1"},
            {"applyTags", [&](Outputs& o) { o.hr = f.applyTags(b, {1, 0x80000000u}, true); },
             "9 bag:MyDev|2|[1,2147483648]|1", "hr=2", kRaised, ""},
            {"setOption", [&](Outputs&) { f.setOption("n11", 0xFFFFFFFFu); }, "11 n11|4294967295", "", kRaised, ""},
            {"control", [&](Outputs& o) { o.hr = f.control(1, 2, 3); }, "12 1|2|3", "hr=2", kRaised, ""},
            {"queryItem", [&](Outputs& o) { f.queryItem("n13", "m", 7, o.flag, o.text, o.second); }, "13 n13|m|7",
             "flag text=m13.1" + e + " second=m13.2" + e, kRaised, ""},
            {"checkPropertyBag", [&](Outputs& o) { f.checkPropertyBag(b, true, o.flag, o.text); }, "14 bag:MyDev|1",
             "flag text=m14.1" + e, kRaised, "flag text=m14.1" + e},
            {"renameItem", [&](Outputs&) { f.renameItem("a", "b", "c"); }, "15 a|b|c", "", kRaised, ""},
            {"describePropertyBag",
             [&](Outputs& o) {
                 // The extra reference balances the one the operation takes over, so `b` keeps its
                 // own and the final count check still comes out even.
                 b.get()->AddRef();  // the operation takes this reference over
                 o.text = f.describePropertyBag(b.get(), 5);
             },
             "16 bag:MyDev|5", "text=m16.1" + e, kRaised, ""},
            {"enableItem", [&](Outputs&) { f.enableItem("n17", false); }, "17 n17|0", "", kRaised, ""},
            {"describeItem", [&](Outputs& o) { o.text = f.describeItem("n22", true, 9); }, "22 n22|1|9",
             "text=m22.1" + e, kRaised, ""},
            {"attachItem", [&](Outputs&) { f.attachItem("a", "b", true, "c", b.get()); }, "23 a|b|1|c|bag:MyDev", "",
             kRaised, ""},
            {"linkItem", [&](Outputs&) { f.linkItem("a", "b", false, "c"); }, "24 a|b|0|c", "", kRaised, ""},
            {"unlinkItem", [&](Outputs&) { f.unlinkItem("a", "b"); }, "25 a|b", "", kRaised, ""},
            {"queryValue", [&](Outputs& o) { f.queryValue("n26", 0x123456789ull, o.number, o.text); },
             "26 n26|4886718345", "text=m26.1" + e + " number=-26", kRaised, "text=m26.1" + e + " number=-26"},
            {"refresh", [&](Outputs& o) { o.hr = f.refresh(true); }, "27 1", "hr=2", kRaised, ""},
            {"validatePropertyBag", [&](Outputs& o) { f.validatePropertyBag(b, true, false, o.flag, o.text); },
             "28 bag:MyDev|1|0", "flag text=m28.1" + e, kRaised, "flag text=m28.1" + e},
            {"createItem handing out its bag",
             [&](Outputs& o) { o.bags({f.createItem("n33", b, false, o.text)}); }, "33 n33|bag:MyDev|0",
             "text=m33.1" + e + " item=m33.1", kRaised, "text=m33.1" + e},
            {"createItem handing out a new bag",
             [&](Outputs& o) { o.bags({f.createItem("n33", b, true, o.text)}); }, "33 n33|bag:MyDev|1; 10",
             "text=m33.1" + e + " item=", kRaised, "text=m33.1" + e},
            {"queryItemState", [&](Outputs& o) { f.queryItemState("n34", 4, o.flag, o.text); }, "34 n34|4",
             "flag text=m34.1" + e, kRaised, "flag text=m34.1" + e},
            {"enumChildBags", [&](Outputs& o) { o.bags(f.enumChildBags("n35")); }, "35 n35", "item=m35.1 item=m35.2",
             kRaised, ""},
            {"getItemText", [&](Outputs& o) { f.getItemText("nT4", 8, o.text); }, "T4 nT4|8", "text=mT4.1" + e,
             kRaised, "text=mT4.1" + e},
        };

        // A success code other than S_OK: the operations must accept it, and those returning an
        // HRESULT pass it on ("hr=2").
        constexpr HRESULT kSucceeded = 2;
        control.answer(true, kSucceeded);
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.what);
            Outputs o;
            EXPECT_EQ(S_OK, codeOf([&] { op.call(o); }));
            // Each record starts with the service method's position followed by the arguments it
            // received. "; " separates two calls, as in createItem's "33 ...; 10".
            EXPECT_EQ(op.received, control.takeCalls());
            EXPECT_EQ(op.answered, o.describe());
        }

        constexpr HRESULT kFailed = static_cast<HRESULT>(0x80041234u);
        control.answer(true, kFailed);
        for (const Operation& op : operations) {
            // Bag creation and the search are not answered by the service, so forcing a failure
            // has no effect on them.
            if (op.failure == kNotAnswered) {
                continue;
            }
            SCOPED_TRACE(std::string("failing: ") + op.what);
            Outputs o;
            EXPECT_EQ(op.failure == kRaised ? kFailed : S_OK, codeOf([&] { op.call(o); }));
            // Only the first recorded call is expected, since the failure ends the operation
            // before any second call.
            EXPECT_EQ(op.received.substr(0, op.received.find(';')), control.takeCalls());
            // Some operations fill their outputs before the result is tested, so their failed
            // outputs are not empty.
            EXPECT_EQ(op.failed, o.describe());
        }
        // Back to E_NOTIMPL before the bag is released, so later tests start with a service that
        // does not answer.
        control.answer(false);
    }
    // Every bag, enumerator and item handed out was released, the bag taken over included.
    EXPECT_EQ(baseline, control.liveObjects());
}

TEST_F(SysApiFixture, TheServicesTypedGettersRefuseANullOutPointerAlike) {
    PropertyBagHandle handle = sysapiwrap::getFrameworkHandle().createPropertyBag();
    IyzSysPropertyBag4* bag = handle.get();
    // Every typed getter of the service's bag is called with a null output pointer, and each must
    // answer E_POINTER, whatever its type.
    const struct {
        const char* getter;
        std::function<HRESULT()> call;
    } getters[] = {
        {"GetBool", [&] { return bag->GetBool(1, nullptr); }},
        {"GetInt32", [&] { return bag->GetInt32(1, nullptr); }},
        {"GetUInt32", [&] { return bag->GetUInt32(1, nullptr); }},
        {"GetDouble", [&] { return bag->GetDouble(1, nullptr); }},
        {"GetGUID", [&] { return bag->GetGUID(1, nullptr); }},
        {"GetString", [&] { return bag->GetString(1, nullptr); }},
    };
    for (const auto& g : getters) {
        EXPECT_EQ(E_POINTER, g.call()) << g.getter;
    }
}

}  // namespace
