// The in-process property bag, its tag enumerators, the COM-object template, the BSTR holder and
// the BSTR conversions.
#include "foundation/qv/cor/AbsTime.h"
#include "qvkord/COMString.h"
#include "sysapiwrap/propbag/CqvBStr.h"
#include "sysapiwrap/propbag/CyzDynamicPropertyBag.h"
#include "tests/support/guard.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A new in-process bag, released when the test ends.
struct BagFixture : ::testing::Test {
    QVComPtr<IyzSysPropertyBag4> bag{createDynamicPropertyBag()};

    // Drains an enumerator one tag at a time until Next returns anything but S_OK, so both S_FALSE
    // at the end and an error stop the loop and the value read by the failing call is never
    // pushed. The fetched count may be nullptr here only because exactly one tag is asked for.
    std::vector<ULONG> tagsOf(IyzSysEnumPropertyTag* e) {
        std::vector<ULONG> tags;
        ULONG tag = 0;
        while (e->Next(1, &tag, nullptr) == S_OK) {
            tags.push_back(tag);
        }
        return tags;
    }
    // Lists a bag's change marks. When EnumChangedTags does not give S_OK it must also leave the
    // out pointer empty, which is checked; an empty vector then stands for "no marks".
    std::vector<ULONG> marks(IyzSysPropertyBag4* b) {
        QVComPtr<IyzSysEnumPropertyTag> e;
        if (b->EnumChangedTags(e.out()) != S_OK) {
            EXPECT_FALSE(e);
            return {};
        }
        return tagsOf(e.get());
    }
};

// kB is below kA, so every ascending enumeration lists kB before kA, which the order checks
// further down rely on.
constexpr ULONG kA = 0x1005000;
constexpr ULONG kB = 0x1002000;
constexpr GUID kGuid = {0x12345678u, 0x9ABCu, 0xDEF0u, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(BagFixture, TypedSetAndGetRules) {
    // A tag keeps the type it was first set with.
    EXPECT_EQ(S_OK, bag->SetInt32(kA, -7));
    // A setter of another type on an existing tag fails and leaves the Int32 value -7 untouched,
    // as the next read shows.
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, bag->SetUInt32(kA, 9));
    LONG i = 0;
    EXPECT_EQ(S_OK, bag->GetInt32(kA, &i));
    EXPECT_EQ(-7, i);
    LONG type = 0;
    EXPECT_EQ(S_OK, bag->GetPropertyType(kA, &type));
    EXPECT_EQ(yzSysPropertyInt32, type);
    // Overwriting with the same type.
    EXPECT_EQ(S_OK, bag->SetInt32(kA, 5));
    EXPECT_EQ(S_OK, bag->GetInt32(kA, &i));
    EXPECT_EQ(5, i);

    // Which getters write their out on failure: GetBool (0), GetString (none), GetTimestamp (-1
    // fields); the others leave it alone.
    LONG b = 77;
    // GetBool writes 0 even when the tag is missing, unlike GetInt32 below, which keeps the preset
    // 77.
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetBool(kB, &b));
    EXPECT_EQ(0, b);
    b = 77;
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, bag->GetBool(kA, &b));
    EXPECT_EQ(0, b);
    i = 77;
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetInt32(kB, &i));
    EXPECT_EQ(77, i);
    ULONG u = 77;
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, bag->GetUInt32(kA, &u));
    EXPECT_EQ(77u, u);
    double d = 1.5;
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetDouble(kB, &d));
    EXPECT_EQ(1.5, d);
    GUID g = kGuid;
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetGUID(kB, &g));
    EXPECT_EQ(kGuid, g);
    // Preset to {3, 4} so that a failed read which wrote anything would change seconds away from
    // 4.
    yzSysAttrTimestampUTC raw{3, 4};
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetTimestampRaw(kB, &raw));
    EXPECT_EQ(4, raw.seconds);
    // A non-null pointer that is not a real string, so the check can tell that GetString writes
    // nullptr on failure instead of leaving its out as it was.
    BSTR s = reinterpret_cast<BSTR>(&raw);
    EXPECT_EQ(YZSYS_E_WRONG_TYPE, bag->GetString(kA, &s));
    EXPECT_EQ(nullptr, s);
    // Fields preset to 1..6 so that a failure writing -1 into them is visible.
    TimestampFields f{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetTimestamp(kB, &f));
    EXPECT_EQ(-1, f.year);
    EXPECT_EQ(-1, f.second);
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->GetPropertyType(kB, &type));

    // Any non-zero bool is true; a text is the bag's own copy.
    EXPECT_EQ(S_OK, bag->SetBool(kB, 42));
    // The 42 given to SetBool reads back as 1, not 42.
    EXPECT_EQ(S_OK, bag->GetBool(kB, &b));
    EXPECT_EQ(1, b);
    std::u16string text = u"caf\u00E9";
    EXPECT_EQ(S_OK, bag->SetString(0x10, text.c_str()));
    // Changed after SetString; the read below still gives the original text, so the bag did not
    // keep the caller's buffer.
    text[0] = u'X';
    EXPECT_EQ(S_OK, bag->GetString(0x10, &s));
    EXPECT_EQ(std::u16string(u"caf\u00E9"), std::u16string(s));
    // GetString hands out a new BSTR that the caller owns, so it is freed here.
    SysFreeString(s);
    // Setting a time from fields is refused and stores nothing; a time enters the bag only through
    // SetTimestampRaw.
    EXPECT_EQ(E_NOTIMPL, bag->SetTimestamp(0x11, &f));
    EXPECT_EQ(S_FALSE, bag->HasProperty(0x11));

    // A raw time of 0 is "no time": six fields of -1 and S_OK.
    raw = yzSysAttrTimestampUTC{0, 0};
    EXPECT_EQ(S_OK, bag->SetTimestampRaw(0x12, &raw));
    f = TimestampFields{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(S_OK, bag->GetTimestamp(0x12, &f));
    EXPECT_EQ(-1, f.year);
    EXPECT_EQ(-1, f.month);

    // Removal takes value and mark; RemoveAll empties.
    EXPECT_EQ(S_OK, bag->RemoveProperty(kA));
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->RemoveProperty(kA));
    EXPECT_EQ(S_FALSE, bag->HasProperty(kA));
    // Every successful setter marked its tag: 0x10 and 0x12 from SetString and SetTimestampRaw, kB
    // from SetBool. The refused SetTimestamp on 0x11 left no mark, and removing kA took its mark
    // too.
    EXPECT_EQ((std::vector<ULONG>{0x10, 0x12, kB}), marks(bag.get()));
    EXPECT_EQ(S_OK, bag->RemoveAll());
    EXPECT_EQ(std::vector<ULONG>{}, marks(bag.get()));
}

TEST_F(BagFixture, TimestampFieldsInLocalTime) {
    qvtest::ScopedTimeZone zone;
    // POSIX TZ form: local time is nine hours ahead of UTC.
    zone.set("JST-9");
    // 2020-01-02 03:04:05 UTC is 12:04:05 in Tokyo.
    const yzSysAttrTimestampUTC raw{0x8000000000000000u, 1577934245 + qv::cor::kSeconds1904To1970};
    ASSERT_EQ(S_OK, bag->SetTimestampRaw(1, &raw));
    TimestampFields f{};
    ASSERT_EQ(S_OK, bag->GetTimestamp(1, &f));
    EXPECT_EQ(2020, f.year);
    EXPECT_EQ(1, f.month);
    EXPECT_EQ(2, f.day);
    EXPECT_EQ(12, f.hour);
    EXPECT_EQ(4, f.minute);
    EXPECT_EQ(5, f.second);
    // And back, without the fraction; a year before 1904 is no time.
    const yzSysAttrTimestampUTC back = fieldsToTimestamp(f);
    EXPECT_EQ(raw.seconds, back.seconds);
    EXPECT_EQ(0u, back.fraction);
    // Seconds of 0 is the same value that GetTimestamp treats as "no time".
    EXPECT_EQ(0, fieldsToTimestamp(TimestampFields{1903, 12, 31, 0, 0, 0}).seconds);
}

TEST_F(BagFixture, EnumeratorsAreSnapshots) {
    QVComPtr<IyzSysEnumPropertyTag> e;
    // An empty bag gives S_FALSE and no enumerator at all rather than an empty one.
    EXPECT_EQ(S_FALSE, bag->EnumPropertyTags(e.out()));
    EXPECT_FALSE(e);
    EXPECT_EQ(E_POINTER, bag->EnumPropertyTags(nullptr));

    ASSERT_EQ(S_OK, bag->SetUInt32(kA, 1));
    ASSERT_EQ(S_OK, bag->SetUInt32(kB, 2));
    // The enumerator holds kB and kA as they were at this call; the RemoveAll and the new tag 3
    // below are never seen through it.
    ASSERT_EQ(S_OK, bag->EnumPropertyTags(e.out()));
    // Later changes of the bag do not show.
    bag->RemoveAll();
    bag->SetUInt32(3, 3);

    ULONG tags[5] = {};
    ULONG fetched = 99;
    // A null tag array is E_POINTER. A null fetched pointer is refused when more than one tag is
    // asked for, while the next call shows it is accepted for one.
    EXPECT_EQ(E_POINTER, e->Next(1, nullptr, &fetched));
    EXPECT_EQ(E_POINTER, e->Next(2, tags, nullptr));
    ASSERT_EQ(S_OK, e->Next(1, tags, nullptr));
    EXPECT_EQ(kB, tags[0]);  // ascending order

    // A clone at the same position outlives its source (and the bag).
    QVComPtr<IyzSysEnumPropertyTag> clone;
    // The clone starts after kB, where e stands. Releasing both e and the bag afterwards leaves
    // the clone working, so its tag list does not depend on either of them.
    ASSERT_EQ(S_OK, e->Clone(clone.out()));
    e.reset();
    bag.reset();
    // One tag is left: asking for five gives S_FALSE with fetched 1, and a further call gives
    // S_FALSE with fetched 0.
    EXPECT_EQ(S_FALSE, clone->Next(5, tags, &fetched));
    EXPECT_EQ(1u, fetched);
    EXPECT_EQ(kA, tags[0]);
    EXPECT_EQ(S_FALSE, clone->Next(5, tags, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(S_OK, clone->Reset());
    // A clone of a clone keeps the collection alive too.
    QVComPtr<IyzSysEnumPropertyTag> second;
    ASSERT_EQ(S_OK, clone->Clone(second.out()));
    clone.reset();
    // Skipping three of two tags is S_FALSE. Skipping exactly two reaches the end with S_OK, and
    // only the following Next reports S_FALSE.
    EXPECT_EQ(S_FALSE, second->Skip(3));
    EXPECT_EQ(S_OK, second->Reset());
    EXPECT_EQ(S_OK, second->Skip(2));
    EXPECT_EQ(S_FALSE, second->Next(1, tags, &fetched));
    EXPECT_EQ(S_OK, second->Reset());
    EXPECT_EQ(S_OK, second->Next(2, tags, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(kB, tags[0]);
    EXPECT_EQ(kA, tags[1]);
}

TEST_F(BagFixture, NextWithFiveWhenTwoAreLeft) {
    for (ULONG t = 1; t <= 3; ++t) {
        bag->SetInt32(t, 0);
    }
    QVComPtr<IyzSysEnumPropertyTag> e;
    ASSERT_EQ(S_OK, bag->EnumPropertyTags(e.out()));
    ASSERT_EQ(S_OK, e->Skip(1));
    ULONG tags[5] = {};
    ULONG fetched = 0;
    // With tags 1, 2, 3 and one skipped, a request for five returns the two that are left and
    // S_FALSE because fewer than asked were fetched.
    EXPECT_EQ(S_FALSE, e->Next(5, tags, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_EQ(2u, tags[0]);
    EXPECT_EQ(3u, tags[1]);
    EXPECT_EQ(S_FALSE, e->Next(5, tags, &fetched));
    EXPECT_EQ(0u, fetched);
}

TEST_F(BagFixture, ChangeMarksAfterCloneAndCopyFrom) {
    const GUID guid = kGuid;
    const yzSysAttrTimestampUTC raw{0x1234u, 3786912000};
    ASSERT_EQ(S_OK, bag->SetBool(1, TRUE));
    ASSERT_EQ(S_OK, bag->SetInt32(2, -2));
    ASSERT_EQ(S_OK, bag->SetUInt32(3, 3));
    ASSERT_EQ(S_OK, bag->SetDouble(4, 4.25));
    ASSERT_EQ(S_OK, bag->SetGUID(5, &guid));
    ASSERT_EQ(S_OK, bag->SetString(6, u"six"));
    ASSERT_EQ(S_OK, bag->SetTimestampRaw(7, &raw));
    ASSERT_EQ(S_OK, bag->ClearChanges());
    // A second ClearChanges with nothing marked answers S_FALSE.
    EXPECT_EQ(S_FALSE, bag->ClearChanges());
    ASSERT_EQ(S_OK, bag->MarkChanged(3));
    ASSERT_EQ(S_OK, bag->MarkChanged(7));
    // Marking an already marked tag again succeeds and still leaves a single mark; the copy's
    // marks below are {3, 7} with no duplicate.
    ASSERT_EQ(S_OK, bag->MarkChanged(7));
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, bag->MarkChanged(8));

    // Checks one value of each of the seven types and frees the string it was given, whatever the
    // result.
    auto sameValues = [](IyzSysPropertyBag4* copy) {
        LONG b = 0;
        LONG i = 0;
        ULONG u = 0;
        double d = 0;
        GUID g{};
        BSTR s = nullptr;
        yzSysAttrTimestampUTC t{0, 0};
        EXPECT_EQ(S_OK, copy->GetBool(1, &b));
        EXPECT_EQ(S_OK, copy->GetInt32(2, &i));
        EXPECT_EQ(S_OK, copy->GetUInt32(3, &u));
        EXPECT_EQ(S_OK, copy->GetDouble(4, &d));
        EXPECT_EQ(S_OK, copy->GetGUID(5, &g));
        EXPECT_EQ(S_OK, copy->GetString(6, &s));
        EXPECT_EQ(S_OK, copy->GetTimestampRaw(7, &t));
        EXPECT_EQ(1, b);
        EXPECT_EQ(-2, i);
        EXPECT_EQ(3u, u);
        EXPECT_EQ(4.25, d);
        EXPECT_EQ(kGuid, g);
        EXPECT_EQ(std::u16string(u"six"), std::u16string(s != nullptr ? s : u""));
        EXPECT_EQ(0x1234u, t.fraction);  // the raw time, fraction included
        EXPECT_EQ(3786912000, t.seconds);
        SysFreeString(s);
    };

    QVComPtr<IyzSysPropertyBag4> clone;
    // A clone carries every value but none of the change marks.
    ASSERT_EQ(S_OK, bag->Clone(clone.out()));
    sameValues(clone.get());
    EXPECT_EQ(std::vector<ULONG>{}, marks(clone.get()));

    // Held as the concrete class so that CopyFrom can be called on it.
    QVComPtr<CQVComObject<CyzDynamicPropertyBag>> copy(createDynamicPropertyBag());
    copy->SetInt32(99, 1);  // gone after the copy
    // CopyFrom replaces the whole contents: tag 99 is gone, and the target ends with the source's
    // marks {3, 7}.
    ASSERT_EQ(S_OK, copy->CopyFrom(bag.get()));
    sameValues(copy.get());
    EXPECT_EQ(S_FALSE, copy->HasProperty(99));
    EXPECT_EQ((std::vector<ULONG>{3, 7}), marks(copy.get()));
    EXPECT_EQ(E_POINTER, copy->CopyFrom(nullptr));
    // Copying a bag onto itself keeps it.
    ASSERT_EQ(S_OK, copy->CopyFrom(copy.get()));
    sameValues(copy.get());

    // ClearChange reports whether other marks remain.
    BOOL anyLeft = FALSE;
    // Tag 1 has no mark, so the answer is S_FALSE, yet anyLeft is TRUE because 3 and 7 are still
    // marked. After 7 is cleared, none remain.
    EXPECT_EQ(S_FALSE, copy->ClearChange(1, &anyLeft));
    EXPECT_TRUE(anyLeft);
    EXPECT_EQ(S_OK, copy->ClearChange(3, &anyLeft));
    EXPECT_TRUE(anyLeft);
    EXPECT_EQ(S_OK, copy->ClearChange(7, &anyLeft));
    EXPECT_FALSE(anyLeft);
    anyLeft = TRUE;
    // A missing tag fails and still sets anyLeft to FALSE over the preset TRUE.
    EXPECT_EQ(YZSYS_E_NO_PROPERTY, copy->ClearChange(8, &anyLeft));
    EXPECT_FALSE(anyLeft);
    // The anyLeft pointer may be null.
    EXPECT_EQ(S_FALSE, copy->ClearChange(7, nullptr));
}

// A failure code of a source bag that the in-process bag never gives itself.
constexpr HRESULT kSourceFault = static_cast<HRESULT>(0x80041234u);

// A bag of another maker that answers only the first bag interface and whose value reads fail
// from the n-th on (0: none fails) with kSourceFault; or whose tag list cannot be had.
class FailingSource : public IyzSysPropertyBag {
public:
    FailingSource(IyzSysPropertyBag4* values, int failingRead, bool failEnumeration)
        : values_(values), failingRead_(failingRead), failEnumeration_(failEnumeration) {}

    // Only IUnknown and the first interface are answered, so a target cannot reach the wrapped
    // bag's later interfaces through this object.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IyzSysPropertyBag) {
            *out = static_cast<IyzSysPropertyBag*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the object is never deleted through Release, because it lives on the test's
    // stack.
    ULONG AddRef() override { return 2; }   // lives on the test's stack
    ULONG Release() override { return 1; }

    // Either fails the listing outright or hands out the wrapped bag's own enumerator.
    HRESULT EnumPropertyTags(IyzSysEnumPropertyTag** tags) override {
        return failEnumeration_ ? kSourceFault : values_->EnumPropertyTags(tags);
    }
    HRESULT HasProperty(ULONG tag) override { return values_->HasProperty(tag); }
    HRESULT GetPropertyType(ULONG tag, LONG* type) override { return values_->GetPropertyType(tag, type); }
    HRESULT RemoveProperty(ULONG tag) override { return values_->RemoveProperty(tag); }
    HRESULT RemoveAll() override { return values_->RemoveAll(); }
    HRESULT SetBool(ULONG tag, BOOL value) override { return values_->SetBool(tag, value); }
    HRESULT SetInt32(ULONG tag, LONG value) override { return values_->SetInt32(tag, value); }
    HRESULT SetUInt32(ULONG tag, ULONG value) override { return values_->SetUInt32(tag, value); }
    HRESULT SetDouble(ULONG tag, double value) override { return values_->SetDouble(tag, value); }
    HRESULT SetGUID(ULONG tag, const GUID* value) override { return values_->SetGUID(tag, value); }
    HRESULT SetString(ULONG tag, LPCWSTR value) override { return values_->SetString(tag, value); }
    HRESULT SetTimestamp(ULONG tag, const TimestampFields* value) override { return values_->SetTimestamp(tag, value); }
    // Each getter counts as one read; once read() refuses, the wrapped bag is not called at all.
    HRESULT GetBool(ULONG tag, LONG* value) override { return read() ? values_->GetBool(tag, value) : kSourceFault; }
    HRESULT GetInt32(ULONG tag, LONG* value) override {
        return read() ? values_->GetInt32(tag, value) : kSourceFault;
    }
    HRESULT GetUInt32(ULONG tag, ULONG* value) override {
        return read() ? values_->GetUInt32(tag, value) : kSourceFault;
    }
    HRESULT GetDouble(ULONG tag, double* value) override {
        return read() ? values_->GetDouble(tag, value) : kSourceFault;
    }
    HRESULT GetGUID(ULONG tag, GUID* value) override { return read() ? values_->GetGUID(tag, value) : kSourceFault; }
    HRESULT GetString(ULONG tag, BSTR* value) override {
        return read() ? values_->GetString(tag, value) : kSourceFault;
    }
    HRESULT GetTimestamp(ULONG tag, TimestampFields* value) override {
        return read() ? values_->GetTimestamp(tag, value) : kSourceFault;
    }

private:
    // Whether this read may go ahead.
    bool read() { return failingRead_ == 0 || ++reads_ < failingRead_; }

    IyzSysPropertyBag4* values_;
    int failingRead_;
    bool failEnumeration_;
    // Never reset, so a FailingSource serves a single copy.
    int reads_ = 0;
};

// A copy from a source that fails part-way or at once: the failure's code, and the target holds
// exactly what was copied before the failure (each copied tag marked, as its setter marks it),
// none of the values it held before.
TEST_F(BagFixture, AFailedCopyKeepsWhatWasCopiedBeforeTheFailureOnly) {
    // The expectations take one counted read per tag in ascending tag order, so failing read n
    // stops the copy at the n-th tag.
    ASSERT_EQ(S_OK, bag->SetInt32(1, 11));   // read first (tags in ascending order)
    ASSERT_EQ(S_OK, bag->SetString(2, u"two"));
    ASSERT_EQ(S_OK, bag->SetDouble(3, 3.5));
    struct Case {
        const char* what;
        int failingRead;
        bool failEnumeration;
        std::vector<ULONG> kept;
    };
    const Case cases[] = {
        {"the second read fails", 2, false, {1}},
        {"the third read fails", 3, false, {1, 2}},
        {"the first read fails", 1, false, {}},
        {"the tags cannot be listed", 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target starts with tag 1 at -1 and only tag 77 marked, so the checks can show that
        // neither the old value nor the old mark survives the failed copy.
        QVComPtr<CQVComObject<CyzDynamicPropertyBag>> target(createDynamicPropertyBag());
        ASSERT_EQ(S_OK, target->SetInt32(1, -1));  // a tag the source also has
        ASSERT_EQ(S_OK, target->SetBool(77, TRUE));
        ASSERT_EQ(S_OK, target->ClearChanges());
        ASSERT_EQ(S_OK, target->MarkChanged(77));
        FailingSource source(bag.get(), c.failingRead, c.failEnumeration);

        // The source's own error comes back unchanged.
        EXPECT_EQ(kSourceFault, target->CopyFrom(&source));
        QVComPtr<IyzSysEnumPropertyTag> tags;
        std::vector<ULONG> held;
        // A target with no tags gives no enumerator, and held then stays empty.
        if (target->EnumPropertyTags(tags.out()) == S_OK) {
            held = tagsOf(tags.get());
        }
        EXPECT_EQ(c.kept, held);
        EXPECT_EQ(c.kept, marks(target.get()));
        LONG number = 0;
        if (!c.kept.empty()) {
            // A kept tag 1 holds the source's 11, not the target's earlier -1.
            EXPECT_EQ(S_OK, target->GetInt32(1, &number));
            EXPECT_EQ(11, number);
        }
        if (c.kept.size() > 1) {
            BSTR text = nullptr;
            EXPECT_EQ(S_OK, target->GetString(2, &text));
            EXPECT_EQ(std::u16string(u"two"), std::u16string(text != nullptr ? text : u""));
            SysFreeString(text);
        }
    }
}

TEST_F(BagFixture, LockHoldsOtherThreadsOff) {
    // Unlock without a held Lock is E_FAIL.
    EXPECT_EQ(E_FAIL, bag->Unlock());
    ASSERT_EQ(S_OK, bag->Lock());
    // Locks are counted: the same thread may lock twice, and the other thread stays out until both
    // are undone.
    ASSERT_EQ(S_OK, bag->Lock());
    EXPECT_EQ(S_OK, bag->SetInt32(1, 1));  // the holder goes on calling the bag
    std::atomic<bool> done{false};
    std::thread other([&] {
        bag->SetInt32(1, 2);
        done = true;
    });
    // A timing check: after 50 ms the other thread's SetInt32 has not returned, which it would
    // have if the lock did not hold it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(S_OK, bag->Unlock());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());  // one Lock is still held
    ASSERT_EQ(S_OK, bag->Unlock());
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(E_FAIL, bag->Unlock());
    LONG value = 0;
    EXPECT_EQ(S_OK, bag->GetInt32(1, &value));
    // The waiting thread's write ran after the last Unlock, so its 2 is the final value.
    EXPECT_EQ(2, value);
}

TEST(BagCopies, TwoBagsCopiedIntoEachOtherAtOnceBothFinish) {
    // The same tags in both bags, so that every copy finds each tag it lists while the other
    // bag is being rewritten.
    CQVComObject<CyzDynamicPropertyBag>* bags[2] = {createDynamicPropertyBag(), createDynamicPropertyBag()};
    for (ULONG tag = 1; tag <= 20; ++tag) {
        ASSERT_EQ(S_OK, bags[0]->SetInt32(tag, static_cast<LONG>(tag)));
        ASSERT_EQ(S_OK, bags[1]->SetInt32(tag, -static_cast<LONG>(tag)));
    }
    // The copying threads run on their own with references of their own, so that copies that
    // block each other fail the test instead of hanging it.
    struct Run {
        std::atomic<int> started{0};
        std::mutex lock;
        std::condition_variable changed;
        int finished = 0;
        int failedCopies = 0;
    };
    auto run = std::make_shared<Run>();
    for (int i = 0; i < 2; ++i) {
        CQVComObject<CyzDynamicPropertyBag>* target = bags[i];
        CQVComObject<CyzDynamicPropertyBag>* source = bags[1 - i];
        // Each thread takes its own references, so the bags stay alive even if the test returns
        // early on a failed ASSERT while the detached threads still run.
        target->AddRef();
        source->AddRef();
        std::thread([run, target, source] {
            // Start barrier: each thread spins until both have started, so the two series of 200
            // copies overlap.
            run->started.fetch_add(1);
            while (run->started.load() < 2) {
                std::this_thread::yield();
            }
            int failed = 0;
            for (int copy = 0; copy < 200; ++copy) {
                failed += target->CopyFrom(source) == S_OK ? 0 : 1;
            }
            target->Release();
            source->Release();
            // The shared Run outlives the test through the shared_ptr that each thread holds, so a
            // late thread still has valid state to write into.
            std::lock_guard<std::mutex> lock(run->lock);
            ++run->finished;
            run->failedCopies += failed;
            run->changed.notify_all();
        }).detach();
    }
    {
        std::unique_lock<std::mutex> lock(run->lock);
        // Waits at most qvtest::kGuard; copies that deadlock turn into a failed assertion instead
        // of a hung test.
        ASSERT_TRUE(run->changed.wait_for(lock, qvtest::kGuard, [&] { return run->finished == 2; }))
            << "two bags copied into each other block each other";
        EXPECT_EQ(0, run->failedCopies);
    }
    for (CQVComObject<CyzDynamicPropertyBag>* bag : bags) {
        for (ULONG tag = 1; tag <= 20; ++tag) {
            // After the crossed copies, both bags still hold all 20 tags.
            EXPECT_EQ(S_OK, bag->HasProperty(tag));
        }
        bag->Release();
    }
}

TEST_F(BagFixture, QueryInterfaceIdentity) {
    QVComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, bag->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.out())));
    // Every bag interface must return the same pointer as IUnknown.
    for (const IID* iid : {&IID_IyzSysPropertyBag, &IID_IyzSysPropertyBag2, &IID_IyzSysPropertyBag3, &IID_IyzSysPropertyBag4}) {
        QVComPtr<IUnknown> answer;
        ASSERT_EQ(S_OK, bag->QueryInterface(*iid, reinterpret_cast<void**>(answer.out())));
        EXPECT_EQ(identity.get(), answer.get());
    }
    // Preset to a non-null value so the check can see that a refused interface writes nullptr.
    void* out = bag.get();
    EXPECT_EQ(E_NOINTERFACE, bag->QueryInterface(IID_IyzSysEnumPropertyTag, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, bag->QueryInterface(IID_IUnknown, nullptr));
    // Every reference taken above was given back: one AddRef/Release pair leaves the count at 1.
    identity.reset();
    bag->AddRef();
    // Release returns the count left; 1 shows that only the fixture's reference remains.
    EXPECT_EQ(1u, bag->Release());
}

TEST(CqvBStr, HoldsCopiesAttachesAndDetaches) {
    // An empty holder has length 0 and an empty wide vector, and a copy of it stays null rather
    // than allocating.
    CqvBStr none;
    EXPECT_EQ(0u, none.length());
    EXPECT_TRUE(none.toWideVector().empty());
    CqvBStr copyOfNone(none);
    EXPECT_EQ(nullptr, copyOfNone.get());

    // With false the holder makes its own string from the text; the wide vector has four elements
    // because it includes the terminating 0.
    CqvBStr copied(u"abc", false);
    ASSERT_NE(nullptr, copied.get());
    EXPECT_EQ(3u, copied.length());
    EXPECT_EQ((std::vector<WCHAR>{u'a', u'b', u'c', 0}), copied.toWideVector());
    CqvBStr other(copied);
    // The copy constructor allocates a separate string instead of sharing the pointer.
    EXPECT_NE(copied.get(), other.get());
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(other.get()));

    BSTR owned = SysAllocString(u"xy");
    // With true the holder takes the given BSTR as is, at the same pointer.
    CqvBStr attached(owned, true);
    EXPECT_EQ(owned, attached.get());
    // assign copies the other holder's text rather than sharing its pointer.
    attached.assign(copied);
    EXPECT_NE(copied.get(), attached.get());
    EXPECT_EQ(3u, attached.length());
    // detach hands the string to the caller and leaves the holder null; the caller then frees it
    // through freeString.
    BSTR out = attached.detach();
    EXPECT_EQ(nullptr, attached.get());
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(out));
    CqvBStr::freeString(out);
    copied.free();
    EXPECT_EQ(nullptr, copied.get());
}

// The BSTR conversions run in the C library's current locale.
struct LocaleGuard {
    // std::setlocale's result may be overwritten by the next call, so the locale name is copied
    // into a std::string before the test changes LC_CTYPE; the destructor restores it for the
    // tests that follow.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ~LocaleGuard() { std::setlocale(LC_CTYPE, saved.c_str()); }
};

TEST(BstrConversions, NonAsciiTextIsConvertedWhole) {
    LocaleGuard guard;
    // The test stops here if the platform has no UTF-8 locale.
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    qverr::Status status;
    qvtpl::BasicString out;
    // Six UTF-16 units need twelve bytes: the text is not cut at six bytes.
    qvkord::bstrToString(u"\u00C4\u20ACx\u00FC\u00DF\u00E9", out, status);
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(std::string("\xC3\x84\xE2\x82\xAC" "x\xC3\xBC\xC3\x9F\xC3\xA9"), std::string(out.c_str()));
    // The byte count shows the whole twelve-byte result arrived, not just a prefix.
    EXPECT_EQ(12u, out.size());

    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C"));
    qvkord::bstrToString(u"\u00C4b", out, status);
    // In the "C" locale the non-ASCII unit comes out as '?' while the ASCII letter passes
    // unchanged.
    EXPECT_EQ(std::string("?b"), std::string(out.c_str()));
    // A null BSTR gives an empty string and success.
    qvkord::bstrToString(nullptr, out, status);
    EXPECT_EQ(0u, out.size());
    EXPECT_EQ(0, status.code());

    // An error given in is kept and the output untouched.
    out.assign("kept", status);
    qverr::Status failed;
    failed.setCode(-5);
    // The status given in already carries an error, so the call does nothing and out keeps "kept".
    qvkord::bstrToString(u"new", out, failed);
    EXPECT_EQ(std::string("kept"), std::string(out.c_str()));
}

TEST(BstrConversions, HexInteger) {
    qverr::Status status;
    std::int32_t value = 0;
    // Hex digits are read in either case.
    qvkord::bstrToHexInteger(u"1A2b", value, status);
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(0x1A2B, value);
    // Leading spaces are skipped and reading stops at the first non-hex character, giving 0xFF.
    qvkord::bstrToHexInteger(u"  ff zz", value, status);
    EXPECT_EQ(0xFF, value);

    // Preset to 7 so the check can see that a failed conversion leaves the value alone.
    value = 7;
    qvkord::bstrToHexInteger(u"zz", value, status);
    EXPECT_EQ(-52003, status.code());
    EXPECT_EQ(7, value);
    // The status text is JSON; jsonMember reads single members by dotted path and falls back to
    // the empty string when a member is absent.
    EXPECT_EQ("qvplomaerr_softwareFaultPLOMAInternalUseOnly", qvtest::jsonMember(status.text(), "error_constant").value_or(""));
    EXPECT_EQ("qvkord/COMString", qvtest::jsonMember(status.text(), "file").value_or(""));
    EXPECT_EQ("Integer not found in string!",
              qvtest::jsonMember(status.text(), "translator_info.ordered_data.0.usage").value_or(""));

    qvkord::BSTRHolder holder{SysAllocString(u"x")};
    // freeBSTRHolder frees the text and also sets the holder's member to nullptr.
    qvkord::freeBSTRHolder(holder);
    EXPECT_EQ(nullptr, holder.text);
}

}  // namespace
