// The system's own in-process property bag, its typed value holders and its tag enumerators.
//
// A bag maps 32-bit tags to typed values and marks the tags changed since the last
// ClearChanges. Every method holds the bag's lock (a critical section that the owning thread may
// take again) while it runs, so each is atomic; Lock/Unlock let one thread hold the bag across
// several calls. Methods report only through their HRESULT and never let an exception out.
#pragma once

#include "foundation/qvploma/Snippetry.h"
#include "sysapiwrap/propbag/CqvBStr.h"
#include "sysapiwrap/propbag/QVComObject.h"
#include "sysapiwrap/qvsysapi.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

// --- Value holders ---------------------------------------------------------------------------

class CyzPropertyValue {
public:
    explicit CyzPropertyValue(LONG type) noexcept : type_(type) {}
    virtual ~CyzPropertyValue() = default;
    LONG type() const noexcept { return type_; }

private:
    LONG type_;
};

template <class V>
class CyzTemplatePropertyValue : public CyzPropertyValue {
public:
    CyzTemplatePropertyValue(LONG type, V&& value) : CyzPropertyValue(type), value(std::move(value)) {}
    V value;
};

// --- Tag enumerators -------------------------------------------------------------------------

// An enumerator over a set of tags that someone else keeps alive: the owner it holds a reference
// to, or (for the enumerator a bag hands out) the derived class itself.
class CQVComEnumOnSTL : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IyzSysEnumPropertyTag {
public:
    using Collection = std::set<ULONG>;

    static const QVInterfaceMapEntry<CQVComEnumOnSTL>* interfaceMap();

    // Enumerates `collection` from its first tag; `owner`, when given, gets a reference that the
    // enumerator holds until it is destroyed.
    void init(IUnknown* owner, const Collection* collection) noexcept;

    HRESULT Next(ULONG count, ULONG* tags, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IyzSysEnumPropertyTag** clone) override;

protected:
    CQVComEnumOnSTL() = default;
    virtual ~CQVComEnumOnSTL();

    IUnknown* owner_ = nullptr;
    const Collection* collection_ = nullptr;
    Collection::const_iterator position_;
};

// The enumerator a bag hands out: it owns a snapshot of the bag's tags.
class CyzSysEnumPropertyTagsSTL : public CQVComEnumOnSTL {
public:
    static const QVInterfaceMapEntry<CyzSysEnumPropertyTagsSTL>* interfaceMap();

    // Takes the snapshot over and enumerates it from its first tag.
    void adopt(std::unique_ptr<Collection> snapshot) noexcept;

protected:
    CyzSysEnumPropertyTagsSTL() = default;
    ~CyzSysEnumPropertyTagsSTL() override = default;

private:
    std::unique_ptr<Collection> snapshot_;
};

// --- The bag ---------------------------------------------------------------------------------

class CyzDynamicPropertyBag : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IyzSysPropertyBag4 {
public:
    // IID_IyzSysPropertyBag, 2, 3 and 4, in this order, all with the same interface.
    static const QVInterfaceMapEntry<CyzDynamicPropertyBag>* interfaceMap();

    HRESULT EnumPropertyTags(IyzSysEnumPropertyTag** tags) override;
    HRESULT HasProperty(ULONG tag) override;
    HRESULT GetPropertyType(ULONG tag, LONG* type) override;
    HRESULT RemoveProperty(ULONG tag) override;
    HRESULT RemoveAll() override;
    HRESULT SetBool(ULONG tag, BOOL value) override;
    HRESULT SetInt32(ULONG tag, LONG value) override;
    HRESULT SetUInt32(ULONG tag, ULONG value) override;
    HRESULT SetDouble(ULONG tag, double value) override;
    HRESULT SetGUID(ULONG tag, const GUID* value) override;
    HRESULT SetString(ULONG tag, LPCWSTR value) override;
    HRESULT SetTimestamp(ULONG tag, const TimestampFields* value) override;
    HRESULT GetBool(ULONG tag, LONG* value) override;
    HRESULT GetInt32(ULONG tag, LONG* value) override;
    HRESULT GetUInt32(ULONG tag, ULONG* value) override;
    HRESULT GetDouble(ULONG tag, double* value) override;
    HRESULT GetGUID(ULONG tag, GUID* value) override;
    HRESULT GetString(ULONG tag, BSTR* value) override;
    HRESULT GetTimestamp(ULONG tag, TimestampFields* value) override;
    HRESULT Clone(IyzSysPropertyBag4** copy) override;
    HRESULT ClearChanges() override;
    HRESULT EnumChangedTags(IyzSysEnumPropertyTag** tags) override;
    HRESULT GetTimestampRaw(ULONG tag, yzSysAttrTimestampUTC* value) override;
    HRESULT SetTimestampRaw(ULONG tag, const yzSysAttrTimestampUTC* value) override;
    HRESULT Lock() override;
    HRESULT Unlock() override;
    HRESULT ClearChange(ULONG tag, BOOL* anyLeft) override;
    HRESULT MarkChanged(ULONG tag) override;

    // Makes this bag hold the values and change marks of `source`, which may be any bag. A failed
    // copy leaves the values copied before the failure. The source is read into a copy of its
    // own before this bag's lock is taken, so no thread ever holds this bag's lock while it waits
    // for the source's: two bags copied into each other at once both finish.
    HRESULT CopyFrom(IyzSysPropertyBag* source);

protected:
    // Throws std::bad_alloc when the lock cannot be allocated.
    CyzDynamicPropertyBag() = default;
    virtual ~CyzDynamicPropertyBag();

private:
    class Hold;
    using Values = std::map<ULONG, std::unique_ptr<CyzPropertyValue>>;

    // The setters' rule on any values and marks: a new tag gets a holder of `type`, a tag of that
    // type its new value, a tag of another type YZSYS_E_WRONG_TYPE; a stored tag is marked.
    template <class V>
    static HRESULT store(Values& values, std::set<ULONG>& changed, ULONG tag, LONG type, V value);
    // Reads every value of `source` into `values` (stored as the setters store them, so each is
    // marked) and, when it all went well, gives `changed` the source's marks. Stops at the first
    // failure, keeping what was read.
    static HRESULT readBag(IyzSysPropertyBag* source, Values& values, std::set<ULONG>& changed);
    // The bag's own copy of a text given to it (none stays none).
    static HRESULT copyText(LPCWSTR value, CqvBStr& copy);
    template <class V>
    HRESULT set(ULONG tag, LONG type, V value);
    template <class V>
    HRESULT get(ULONG tag, LONG type, V* value);
    // Points `value` at what `tag` holds when it holds `type`; the caller holds the lock.
    template <class V>
    HRESULT findLocked(ULONG tag, LONG type, const V*& value) const;
    HRESULT enumerate(const std::set<ULONG>* marksOnly, IyzSysEnumPropertyTag** out);
    void removeAllLocked() noexcept;

    Snippetry::CqvCS lock_;
    Values values_;
    std::set<ULONG> changed_;
    ULONG lockCount_ = 0;
};

// Creates an empty in-process bag with its first reference; a failure is raised as an exception
// of type `long` (the HRESULT).
CQVComObject<CyzDynamicPropertyBag>* createDynamicPropertyBag();

// Timestamp conversions of the bags: raw time 0, or a time the local-time conversion cannot
// give, yields all six fields -1; fields before 1904, or fields the time library cannot
// represent, yield 0.
TimestampFields timestampToFields(const yzSysAttrTimestampUTC& raw) noexcept;
yzSysAttrTimestampUTC fieldsToTimestamp(const TimestampFields& fields) noexcept;
