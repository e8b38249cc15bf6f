/*
 * Implements the in-process property bag: a map from tag to a typed value holder, plus a set of
 * change marks, both guarded by one critical section. Setters go through set and store, and
 * getters through get and findLocked, which pick the holder's template type from the property-type
 * constant. Enumerations hand out an enumerator that owns a copy of the requested tags. CopyFrom
 * reads another bag into local containers and swaps them in under the lock, and Clone builds on
 * it.
 */
#include "sysapiwrap/propbag/CyzDynamicPropertyBag.h"

#include "foundation/qv/cor/AbsTime.h"

#include <cstring>
#include <ctime>

// --- Timestamps ------------------------------------------------------------------------------

TimestampFields timestampToFields(const yzSysAttrTimestampUTC& raw) noexcept {
    // The all -1 result stands for no time; it is replaced only when the conversion succeeds.
    TimestampFields fields{-1, -1, -1, -1, -1, -1};
    if (raw.seconds == 0 && raw.fraction == 0) {
        return fields;
    }
    // Any exception from the time library is swallowed to keep noexcept, leaving the -1 fields in
    // place.
    try {
        const std::tm local = qv::cor::absTimeToLocalTime(qv::cor::AbsTime(raw.seconds, raw.fraction), false);
        fields = TimestampFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour,        local.tm_min,     local.tm_sec};
    } catch (...) {
    }
    return fields;
}

yzSysAttrTimestampUTC fieldsToTimestamp(const TimestampFields& fields) noexcept {
    yzSysAttrTimestampUTC raw{0, 0};
    // This includes the all -1 fields that timestampToFields gives for no time, so that value maps
    // back to raw 0.
    if (fields.year < 1904) {
        return raw;
    }
    std::tm local{};
    local.tm_year = fields.year - 1900;
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    local.tm_isdst = -1;
    try {
        const qv::cor::AbsTime t = qv::cor::localDateTimeToAbsTime(local);
        // Both parts are written only after the conversion returned, so a throw leaves the whole
        // result zero.
        raw.seconds = t.seconds;
        raw.fraction = t.fraction;
    } catch (...) {
    }
    return raw;
}

// --- Tag enumerators -------------------------------------------------------------------------

const QVInterfaceMapEntry<CQVComEnumOnSTL>* CQVComEnumOnSTL::interfaceMap() {
    static const QVInterfaceMapEntry<CQVComEnumOnSTL> map[] = {
        QV_COM_INTERFACE_ENTRY(CQVComEnumOnSTL, IyzSysEnumPropertyTag, IID_IyzSysEnumPropertyTag),
        QV_COM_INTERFACE_MAP_END(CQVComEnumOnSTL),
    };
    return map;
}

void CQVComEnumOnSTL::init(IUnknown* owner, const Collection* collection) noexcept {
    if (owner != nullptr) {
        // The new owner is referenced before the old one is released, so passing the same owner
        // again never lets its count drop to zero in between.
        owner->AddRef();
    }
    releasePointer(owner_);
    owner_ = owner;
    collection_ = collection;
    // Without a collection the position stays unset; Next, Skip and Reset return E_FAIL before
    // reading it.
    if (collection_ != nullptr) {
        position_ = collection_->begin();
    }
}

CQVComEnumOnSTL::~CQVComEnumOnSTL() {
    releasePointer(owner_);
}

HRESULT CQVComEnumOnSTL::Next(ULONG count, ULONG* tags, ULONG* fetched) {
    // Only a request for exactly one tag may omit `fetched`; any other count needs it.
    if (tags == nullptr || (count != 1 && fetched == nullptr)) {
        return E_POINTER;
    }
    if (collection_ == nullptr) {
        return E_FAIL;
    }
    ULONG copied = 0;
    while (copied < count && position_ != collection_->end()) {
        tags[copied++] = *position_++;
    }
    if (fetched != nullptr) {
        *fetched = copied;
    }
    // Asking for 5 with 3 left copies 3, sets fetched to 3 and returns S_FALSE; a count of 0
    // returns S_OK.
    return copied == count ? S_OK : S_FALSE;
}

HRESULT CQVComEnumOnSTL::Skip(ULONG count) {
    if (collection_ == nullptr) {
        return E_FAIL;
    }
    ULONG passed = 0;
    while (passed < count && position_ != collection_->end()) {
        ++position_;
        ++passed;
    }
    return passed == count ? S_OK : S_FALSE;
}

HRESULT CQVComEnumOnSTL::Reset() {
    if (collection_ == nullptr) {
        return E_FAIL;
    }
    position_ = collection_->begin();
    return S_OK;
}

HRESULT CQVComEnumOnSTL::Clone(IyzSysEnumPropertyTag** clone) {
    if (clone == nullptr) {
        return E_POINTER;
    }
    *clone = nullptr;
    // The clone shares this enumerator's set rather than copying it, and continues from the same
    // position.
    CQVComObject<CQVComEnumOnSTL>* copy = nullptr;
    const HRESULT hr = CQVComObject<CQVComEnumOnSTL>::CreateInstance(&copy);
    if (FAILED(hr)) {
        return hr;
    }
    // This reference keeps the copy alive through QueryInterface; releasing it afterwards leaves
    // the caller only the reference that QueryInterface added.
    copy->AddRef();
    // The copy keeps the collection alive through whoever keeps this enumerator's collection
    // alive: its owner, or this enumerator itself when it owns the collection.
    copy->init(owner_ != nullptr ? owner_ : static_cast<IyzSysEnumPropertyTag*>(this), collection_);
    copy->position_ = position_;
    void* out = nullptr;
    const HRESULT qi = copy->QueryInterface(IID_IyzSysEnumPropertyTag, &out);
    copy->Release();
    if (FAILED(qi)) {
        return qi;
    }
    *clone = static_cast<IyzSysEnumPropertyTag*>(out);
    return S_OK;
}

const QVInterfaceMapEntry<CyzSysEnumPropertyTagsSTL>* CyzSysEnumPropertyTagsSTL::interfaceMap() {
    static const QVInterfaceMapEntry<CyzSysEnumPropertyTagsSTL> map[] = {
        QV_COM_INTERFACE_ENTRY(CyzSysEnumPropertyTagsSTL, IyzSysEnumPropertyTag, IID_IyzSysEnumPropertyTag),
        QV_COM_INTERFACE_MAP_END(CyzSysEnumPropertyTagsSTL),
    };
    return map;
}

void CyzSysEnumPropertyTagsSTL::adopt(std::unique_ptr<Collection> snapshot) noexcept {
    snapshot_ = std::move(snapshot);
    // snapshot_ is set first so that init points at the owned set; with no owner, clones reference
    // this enumerator instead.
    init(nullptr, snapshot_.get());
}

// --- The bag ---------------------------------------------------------------------------------

// Holds the bag's lock for a method's run.
class CyzDynamicPropertyBag::Hold : public Snippetry::CqvLockHold {
public:
    using CqvLockHold::CqvLockHold;
};

const QVInterfaceMapEntry<CyzDynamicPropertyBag>* CyzDynamicPropertyBag::interfaceMap() {
    static const QVInterfaceMapEntry<CyzDynamicPropertyBag> map[] = {
        QV_COM_INTERFACE_ENTRY(CyzDynamicPropertyBag, IyzSysPropertyBag4, IID_IyzSysPropertyBag),
        QV_COM_INTERFACE_ENTRY(CyzDynamicPropertyBag, IyzSysPropertyBag4, IID_IyzSysPropertyBag2),
        QV_COM_INTERFACE_ENTRY(CyzDynamicPropertyBag, IyzSysPropertyBag4, IID_IyzSysPropertyBag3),
        QV_COM_INTERFACE_ENTRY(CyzDynamicPropertyBag, IyzSysPropertyBag4, IID_IyzSysPropertyBag4),
        QV_COM_INTERFACE_MAP_END(CyzDynamicPropertyBag),
    };
    return map;
}

CQVComObject<CyzDynamicPropertyBag>* createDynamicPropertyBag() {
    return CQVComObject<CyzDynamicPropertyBag>::create();
}

CyzDynamicPropertyBag::~CyzDynamicPropertyBag() {
    removeAllLocked();
}

void CyzDynamicPropertyBag::removeAllLocked() noexcept {
    values_.clear();
    changed_.clear();
}

template <class V>
HRESULT CyzDynamicPropertyBag::store(Values& values, std::set<ULONG>& changed, ULONG tag, LONG type, V value) {
    try {
        auto found = values.find(tag);
        if (found == values.end()) {
            // The holder is built before any container is touched, so a failed allocation here
            // changes nothing.
            auto holder = std::make_unique<CyzTemplatePropertyValue<V>>(type, std::move(value));
            changed.insert(tag);  // may throw: nothing is in the values yet
            // If emplace throws after the mark went in, the handler removes that mark, because the
            // tag is still absent.
            values.emplace(tag, std::move(holder));
            return S_OK;
        }
        // A tag keeps its first type: storing a double on an Int32 tag fails and leaves both the
        // value and the mark as they were.
        if (found->second->type() != type) {
            return YZSYS_E_WRONG_TYPE;
        }
        changed.insert(tag);
        // The downcast holds because each type constant in this file is only stored with one V,
        // and the holder's type matched.
        static_cast<CyzTemplatePropertyValue<V>&>(*found->second).value = std::move(value);
        return S_OK;
    } catch (...) {
        // A mark is removed only when its tag has no value, so a failure on an existing tag keeps
        // an earlier mark.
        if (values.find(tag) == values.end()) {
            changed.erase(tag);
        }
        return E_OUTOFMEMORY;
    }
}

template <class V>
HRESULT CyzDynamicPropertyBag::set(ULONG tag, LONG type, V value) {
    Hold hold(lock_);
    return store(values_, changed_, tag, type, std::move(value));
}

template <class V>
HRESULT CyzDynamicPropertyBag::findLocked(ULONG tag, LONG type, const V*& value) const {
    auto found = values_.find(tag);
    if (found == values_.end()) {
        return YZSYS_E_NO_PROPERTY;
    }
    if (found->second->type() != type) {
        return YZSYS_E_WRONG_TYPE;
    }
    // The pointer aims into the holder and stays valid only while the lock is held and the tag is
    // kept.
    value = &static_cast<const CyzTemplatePropertyValue<V>&>(*found->second).value;
    return S_OK;
}

template <class V>
HRESULT CyzDynamicPropertyBag::get(ULONG tag, LONG type, V* value) {
    Hold hold(lock_);
    const V* held = nullptr;
    const HRESULT hr = findLocked(tag, type, held);
    // On any result other than S_OK, the caller's variable is left as it was.
    if (hr == S_OK) {
        *value = *held;
    }
    return hr;
}

HRESULT CyzDynamicPropertyBag::enumerate(const std::set<ULONG>* marksOnly, IyzSysEnumPropertyTag** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    Hold hold(lock_);
    // Nothing to enumerate yields S_FALSE with *out null, so callers must test the pointer as well
    // as SUCCEEDED.
    if (marksOnly != nullptr ? marksOnly->empty() : values_.empty()) {
        return S_FALSE;
    }
    // The copy lets the enumerator ignore later changes to the bag, and it needs no reference to
    // the bag.
    std::unique_ptr<std::set<ULONG>> snapshot;
    try {
        snapshot = std::make_unique<std::set<ULONG>>();
        if (marksOnly != nullptr) {
            *snapshot = *marksOnly;
        } else {
            for (const auto& entry : values_) {
                snapshot->insert(snapshot->end(), entry.first);
            }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    CQVComObject<CyzSysEnumPropertyTagsSTL>* enumerator = nullptr;
    const HRESULT hr = CQVComObject<CyzSysEnumPropertyTagsSTL>::CreateInstance(&enumerator);
    if (FAILED(hr)) {
        return hr;
    }
    enumerator->adopt(std::move(snapshot));
    enumerator->AddRef();
    *out = enumerator;
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::EnumPropertyTags(IyzSysEnumPropertyTag** tags) {
    return enumerate(nullptr, tags);
}

HRESULT CyzDynamicPropertyBag::EnumChangedTags(IyzSysEnumPropertyTag** tags) {
    // The critical section can be taken again by the same thread, so enumerate's own hold does not
    // block here.
    Hold hold(lock_);
    return enumerate(&changed_, tags);
}

HRESULT CyzDynamicPropertyBag::HasProperty(ULONG tag) {
    Hold hold(lock_);
    return values_.count(tag) != 0 ? S_OK : S_FALSE;
}

HRESULT CyzDynamicPropertyBag::GetPropertyType(ULONG tag, LONG* type) {
    Hold hold(lock_);
    auto found = values_.find(tag);
    // An absent tag is reported before a null `type` is checked.
    if (found == values_.end()) {
        return YZSYS_E_NO_PROPERTY;
    }
    if (type == nullptr) {
        return E_POINTER;
    }
    *type = found->second->type();
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::RemoveProperty(ULONG tag) {
    Hold hold(lock_);
    auto found = values_.find(tag);
    if (found == values_.end()) {
        return YZSYS_E_NO_PROPERTY;
    }
    values_.erase(found);
    // The mark goes with the value, so marks stay only on tags the bag holds.
    changed_.erase(tag);
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::RemoveAll() {
    Hold hold(lock_);
    removeAllLocked();
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::SetBool(ULONG tag, BOOL value) {
    // Any nonzero BOOL, such as 2, is stored as true and read back as 1.
    return set<bool>(tag, yzSysPropertyBool, value != 0);
}
HRESULT CyzDynamicPropertyBag::SetInt32(ULONG tag, LONG value) {
    return set<LONG>(tag, yzSysPropertyInt32, value);
}
HRESULT CyzDynamicPropertyBag::SetUInt32(ULONG tag, ULONG value) {
    return set<ULONG>(tag, yzSysPropertyUInt32, value);
}
HRESULT CyzDynamicPropertyBag::SetDouble(ULONG tag, double value) {
    return set<double>(tag, yzSysPropertyDouble, value);
}
HRESULT CyzDynamicPropertyBag::SetGUID(ULONG tag, const GUID* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    return set<GUID>(tag, yzSysPropertyGuid, *value);
}
HRESULT CyzDynamicPropertyBag::copyText(LPCWSTR value, CqvBStr& copy) {
    // The bag keeps its own copy; a missing text is stored as none.
    copy = CqvBStr(value, false);
    // A null input stores none and succeeds; a text whose copy could not be allocated gives
    // E_OUTOFMEMORY.
    return value != nullptr && copy.get() == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CyzDynamicPropertyBag::SetString(ULONG tag, LPCWSTR value) {
    CqvBStr copy;
    const HRESULT hr = copyText(value, copy);
    // The copy is allocated before the lock is taken and then moved into the holder.
    return FAILED(hr) ? hr : set<CqvBStr>(tag, yzSysPropertyString, std::move(copy));
}
HRESULT CyzDynamicPropertyBag::SetTimestamp(ULONG, const TimestampFields*) {
    return E_NOTIMPL;
}
HRESULT CyzDynamicPropertyBag::SetTimestampRaw(ULONG tag, const yzSysAttrTimestampUTC* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    return set<yzSysAttrTimestampUTC>(tag, yzSysPropertyTimestamp, *value);
}

HRESULT CyzDynamicPropertyBag::GetBool(ULONG tag, LONG* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    bool held = false;
    const HRESULT hr = get<bool>(tag, yzSysPropertyBool, &held);
    *value = SUCCEEDED(hr) && held ? 1 : 0;
    return hr;
}
HRESULT CyzDynamicPropertyBag::GetInt32(ULONG tag, LONG* value) {
    return value == nullptr ? E_POINTER : get<LONG>(tag, yzSysPropertyInt32, value);
}
HRESULT CyzDynamicPropertyBag::GetUInt32(ULONG tag, ULONG* value) {
    return value == nullptr ? E_POINTER : get<ULONG>(tag, yzSysPropertyUInt32, value);
}
HRESULT CyzDynamicPropertyBag::GetDouble(ULONG tag, double* value) {
    return value == nullptr ? E_POINTER : get<double>(tag, yzSysPropertyDouble, value);
}
HRESULT CyzDynamicPropertyBag::GetGUID(ULONG tag, GUID* value) {
    return value == nullptr ? E_POINTER : get<GUID>(tag, yzSysPropertyGuid, value);
}
HRESULT CyzDynamicPropertyBag::GetTimestampRaw(ULONG tag, yzSysAttrTimestampUTC* value) {
    return value == nullptr ? E_POINTER : get<yzSysAttrTimestampUTC>(tag, yzSysPropertyTimestamp, value);
}

HRESULT CyzDynamicPropertyBag::GetString(ULONG tag, BSTR* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = nullptr;
    Hold hold(lock_);
    const CqvBStr* text = nullptr;
    // The lookup and the copy both happen under the lock, so a concurrent setter cannot replace
    // the text in between.
    const HRESULT hr = findLocked(tag, yzSysPropertyString, text);
    if (hr != S_OK) {
        return hr;
    }
    // A stored none comes back as a null BSTR with S_OK; otherwise the caller gets a fresh copy
    // and must free it.
    if (text->get() != nullptr) {
        *value = CqvBStr::allocString(text->get());
        if (*value == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::GetTimestamp(ULONG tag, TimestampFields* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = TimestampFields{-1, -1, -1, -1, -1, -1};
    yzSysAttrTimestampUTC raw{0, 0};
    const HRESULT hr = get<yzSysAttrTimestampUTC>(tag, yzSysPropertyTimestamp, &raw);
    if (SUCCEEDED(hr)) {
        *value = timestampToFields(raw);
    }
    return hr;
}

HRESULT CyzDynamicPropertyBag::Clone(IyzSysPropertyBag4** copy) {
    if (copy == nullptr) {
        return E_POINTER;
    }
    *copy = nullptr;
    CQVComObject<CyzDynamicPropertyBag>* fresh = nullptr;
    // The creator throws its failure as a long HRESULT, which becomes the return value here.
    try {
        fresh = createDynamicPropertyBag();
    } catch (long hr) {
        return static_cast<HRESULT>(hr);
    }
    const HRESULT hr = fresh->CopyFrom(this);
    if (FAILED(hr)) {
        fresh->Release();
        return hr;
    }
    // CopyFrom brought over the source's marks; clearing them leaves the clone with none.
    fresh->ClearChanges();
    *copy = fresh;
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::ClearChanges() {
    Hold hold(lock_);
    if (changed_.empty()) {
        return S_FALSE;
    }
    changed_.clear();
    return S_OK;
}

// The hold ends on return, but the extra take below stays, so the calling thread keeps the bag
// across calls; lockCount_ counts the takes still outstanding.
HRESULT CyzDynamicPropertyBag::Lock() {
    Hold hold(lock_);
    lock_.lock(-1);  // kept after return, until the matching Unlock
    ++lockCount_;
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::Unlock() {
    Hold hold(lock_);
    // While another thread keeps the bag through Lock, this hold waits, so only the holding thread
    // reaches this count.
    if (lockCount_ == 0) {
        return E_FAIL;
    }
    --lockCount_;
    lock_.unlock();
    return S_OK;
}

HRESULT CyzDynamicPropertyBag::ClearChange(ULONG tag, BOOL* anyLeft) {
    Hold hold(lock_);
    // S_FALSE means the tag is held but unmarked; anyLeft is reported on every path.
    HRESULT hr = S_FALSE;
    if (values_.count(tag) == 0) {
        hr = YZSYS_E_NO_PROPERTY;
    } else if (changed_.erase(tag) != 0) {
        hr = S_OK;
    }
    if (anyLeft != nullptr) {
        *anyLeft = changed_.empty() ? FALSE : TRUE;
    }
    return hr;
}

HRESULT CyzDynamicPropertyBag::MarkChanged(ULONG tag) {
    Hold hold(lock_);
    // Only a held tag can be marked, so the marks stay a subset of the values.
    if (values_.count(tag) == 0) {
        return YZSYS_E_NO_PROPERTY;
    }
    try {
        changed_.insert(tag);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

namespace {

// Steps an enumerator one tag at a time, handing each tag to `use`; the first failing result
// (of the enumerator or of `use`) ends the walk.
template <class Use>
HRESULT forEachTag(IyzSysEnumPropertyTag* tags, Use use) {
    for (;;) {
        ULONG tag = 0;
        ULONG fetched = 0;
        const HRESULT hr = tags->Next(1, &tag, &fetched);
        if (FAILED(hr)) {
            return hr;
        }
        // S_FALSE or nothing fetched means the tags are used up, which ends the walk successfully.
        if (hr != S_OK || fetched != 1) {
            return S_OK;
        }
        const HRESULT used = use(tag);
        if (FAILED(used)) {
            return used;
        }
    }
}

}  // namespace

HRESULT CyzDynamicPropertyBag::CopyFrom(IyzSysPropertyBag* source) {
    if (source == nullptr) {
        return E_POINTER;
    }
    // A bag copied onto itself already holds what it would copy.
    {
        // The comparison goes through IUnknown because COM gives every interface of one object the
        // same IUnknown pointer.
        QVComPtr<IUnknown> sourceIdentity;
        if (SUCCEEDED(source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(sourceIdentity.out()))) &&
            sourceIdentity.get() == static_cast<IUnknown*>(static_cast<IyzSysPropertyBag4*>(this))) {
            return S_OK;
        }
    }
    Values values;
    std::set<ULONG> changed;
    // The swap happens even after a failure, so whatever was read replaces this bag's contents.
    const HRESULT hr = readBag(source, values, changed);
    Hold hold(lock_);
    values_.swap(values);
    changed_.swap(changed);
    return hr;  // the old values go with `values`, after the lock
}

HRESULT CyzDynamicPropertyBag::readBag(IyzSysPropertyBag* source, Values& values, std::set<ULONG>& changed) {
    try {
        std::set<ULONG> marks;
        QVComPtr<IyzSysPropertyBag2> source2;
        // A failed query leaves source2 null: no marks are read, and timestamps come through
        // calendar fields.
        source->QueryInterface(IID_IyzSysPropertyBag2, reinterpret_cast<void**>(source2.out()));
        if (source2) {
            QVComPtr<IyzSysEnumPropertyTag> changedTags;
            // Only S_OK with an enumerator is used; a bag like this one answers S_FALSE when it
            // has no marks.
            if (source2->EnumChangedTags(changedTags.out()) == S_OK && changedTags) {
                const HRESULT hr = forEachTag(changedTags.get(), [&](ULONG tag) {
                    marks.insert(tag);
                    return S_OK;
                });
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
        QVComPtr<IyzSysEnumPropertyTag> tags;
        // An empty source may answer S_FALSE with no enumerator, which the check below treats as
        // nothing to copy.
        HRESULT hr = source->EnumPropertyTags(tags.out());
        if (FAILED(hr)) {
            return hr;
        }
        if (tags) {
            hr = forEachTag(tags.get(), [&](ULONG tag) -> HRESULT {
                LONG type = 0;
                HRESULT step = source->GetPropertyType(tag, &type);
                if (FAILED(step)) {
                    return step;
                }
                switch (type) {
                case yzSysPropertyBool: {
                    LONG v = 0;
                    step = source->GetBool(tag, &v);
                    return FAILED(step) ? step : store<bool>(values, changed, tag, type, v != 0);
                }
                case yzSysPropertyInt32: {
                    LONG v = 0;
                    step = source->GetInt32(tag, &v);
                    return FAILED(step) ? step : store<LONG>(values, changed, tag, type, v);
                }
                case yzSysPropertyUInt32: {
                    ULONG v = 0;
                    step = source->GetUInt32(tag, &v);
                    return FAILED(step) ? step : store<ULONG>(values, changed, tag, type, v);
                }
                case yzSysPropertyDouble: {
                    double v = 0;
                    step = source->GetDouble(tag, &v);
                    return FAILED(step) ? step : store<double>(values, changed, tag, type, v);
                }
                case yzSysPropertyGuid: {
                    GUID v{};
                    step = source->GetGUID(tag, &v);
                    return FAILED(step) ? step : store<GUID>(values, changed, tag, type, v);
                }
                case yzSysPropertyString: {
                    BSTR v = nullptr;
                    step = source->GetString(tag, &v);
                    // Attaching takes over the returned BSTR so it is freed on every path;
                    // copyText makes the bag's own copy.
                    CqvBStr text(v, true);  // freed after the copy
                    if (FAILED(step)) {
                        return step;
                    }
                    CqvBStr copy;
                    step = copyText(text.get(), copy);
                    return FAILED(step) ? step : store<CqvBStr>(values, changed, tag, type, std::move(copy));
                }
                case yzSysPropertyTimestamp: {
                    yzSysAttrTimestampUTC raw{0, 0};
                    // The fields route goes through local-time conversion, and its -1 fields for
                    // no time come back as raw 0.
                    if (source2) {
                        step = source2->GetTimestampRaw(tag, &raw);
                    } else {
                        TimestampFields fields{};
                        step = source->GetTimestamp(tag, &fields);
                        raw = fieldsToTimestamp(fields);
                    }
                    return FAILED(step) ? step : store<yzSysAttrTimestampUTC>(values, changed, tag, type, raw);
                }
                default:
                    // A type this bag cannot hold ends the whole copy with E_FAIL.
                    return E_FAIL;
                }
            });
            if (FAILED(hr)) {
                return hr;
            }
        }
        // Every value was read; the source's marks now replace the marks that store put on each
        // tag.
        changed.swap(marks);
        // A mark is only ever kept for a tag the bag holds.
        for (auto it = changed.begin(); it != changed.end();) {
            // erase returns the next position, so the loop advances in both branches.
            it = values.count(*it) != 0 ? std::next(it) : changed.erase(it);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
