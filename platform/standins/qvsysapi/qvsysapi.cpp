// The stand-in system-configuration library: qvsysInstantiateFramework3, a framework that creates
// property bags and finds the devices listed in a file below the root (README.md), and the
// control interface of qvsim_qvsysapi.h.
//
// The library does not link the platform layer: the BSTRs it hands out are made in the BSTR
// block format that the layer's SysAllocString/SysFreeString use (a 32-bit byte length, the
// UTF-16 units, a NUL unit, in one malloc block).
#include "platform/standins/file_text.h"
#include "platform/standins/qvsysapi/qvsim_qvsysapi.h"
#include "sysapiwrap/qvsysapi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define QVSYS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// --- Controls --------------------------------------------------------------------------------

struct Forcing {
    // The result a forced operation reports instead of running.
    HRESULT hr = 0;
    // Remaining forced calls: 0 means not forced, a negative count never runs out, and a positive
    // one drops by one for each call forced() answers.
    int32_t times = 0;
};

// Guards every control global below except the two atomic counters; holders only copy or update
// these values while it is held.
std::mutex g_controlLock;
// Keyed by the operation names that qvsim_forceResult accepts; an operation with no entry is not
// forced.
std::map<std::string, Forcing> g_forced;
// Counts like Forcing::times: 0 is off, a negative value covers every instantiation, and a
// positive one counts down.
int32_t g_noFramework = 0;
// Index at which each search inserts a ForeignItem; any negative value switches this off.
int32_t g_foreignPosition = -1;
// Written on every instantiation before any argument is checked; a null expert list is recorded as
// an empty string.
std::string g_lastExperts;
// Counts every call, including calls that then fail or are forced.
std::atomic<int32_t> g_instantiations{0};
// Raised by each RefCounted constructor and lowered by each destructor, so it returns to its
// earlier value only when every object handed out has been released.
std::atomic<int32_t> g_live{0};
// The latest framework calls, each "<method> <argument>|<argument>|..." (see qvsim_takeCalls).
std::vector<std::string> g_calls;
// When the record is full, the oldest call is dropped, so a 17th call pushes out the first.
constexpr size_t kCallsKept = 16;
// Whether the framework methods other than the search and bag creation answer, and with what.
bool g_answering = false;
// Ignored while g_answering is false.
HRESULT g_answer = S_OK;
// The sink registered last with its context (one reference held), for qvsim_notifyRegistered.
IyzSysNotificationHandler* g_sink = nullptr;
// Passed back unchanged as the first argument of Notify.
ULONG64 g_sinkContext = 0;

// Whether the next call of `operation` is forced, and with what.
bool forced(const std::string& operation, HRESULT& hr) {
    // A call that returns true uses up one unit of a positive count. With times 2, the first two
    // calls get hr and the third returns false and runs normally.
    std::lock_guard<std::mutex> hold(g_controlLock);
    auto it = g_forced.find(operation);
    if (it == g_forced.end() || it->second.times == 0) {
        return false;
    }
    hr = it->second.hr;
    if (it->second.times > 0) {
        --it->second.times;
    }
    return true;
}

// --- Text ------------------------------------------------------------------------------------

std::u16string utf8ToUtf16(const std::string& s) {
    // Decodes each sequence by its lead byte and takes the low six bits of each following byte. A
    // byte below 0xC0, or a lead byte with too few bytes left, is stored as one unit of its own
    // value.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < s.size() + 0) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            // Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9, the
            // é that the answering methods put into their texts.
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        // Code points beyond 16 bits become a surrogate pair. 0x1F600 minus 0x10000 is 0xF600,
        // which gives a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

// A null pointer yields an empty string, so qvsysInstantiateFramework3 can record a null expert
// list.
std::string utf16ToUtf8(const char16_t* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) {
        uint32_t cp = *s;
        // A high surrogate followed by a low one is combined into one code point, and both units
        // are consumed. A lone surrogate is written as a three-byte sequence of its own value.
        if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Folds only ASCII A to Z, so a device name matches criteria in any ASCII case, while É and é
// still differ.
bool equalIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') {
            x = static_cast<char16_t>(x - u'A' + u'a');
        }
        if (y >= u'A' && y <= u'Z') {
            y = static_cast<char16_t>(y - u'A' + u'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

BSTR allocBstr(const std::u16string& text) {
    // The length counts bytes without the terminator. For "ab" it is 4, the block is 4 + 4 + 2 =
    // 10 bytes, and the pointer returned is block + 4, at 'a'.
    const uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(char16_t));
    char* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(char16_t)));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    std::memcpy(block + sizeof bytes, text.data(), bytes);
    std::memset(block + sizeof bytes + bytes, 0, sizeof(char16_t));
    // The pointer handed out skips the length and points at the first UTF-16 unit, which is where
    // freeBstr expects it.
    return reinterpret_cast<BSTR>(block + sizeof bytes);
}

void freeBstr(BSTR text) {
    if (text != nullptr) {
        // Steps back over the 32-bit length to the start of the malloc block, so only pointers
        // made by allocBstr may be passed here.
        std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
    }
}

// --- Objects ---------------------------------------------------------------------------------

// Reference counting and the live-object count shared by every object of the library.
class RefCounted {
protected:
    // Each object starts with one reference, owned by the code that called new. Code that hands a
    // fresh object out passes that reference on without calling AddRef.
    RefCounted() { ++g_live; }
    // Virtual, so release() runs the derived destructor; for an Enumerator, that destructor drops
    // the items it holds.
    virtual ~RefCounted() { --g_live; }
    ULONG addRef() { return static_cast<ULONG>(++refs_); }
    ULONG release() {
        // Only the release that takes the count to zero deletes the object; the atomic decrement
        // keeps two concurrent releases from both seeing zero.
        const int32_t n = --refs_;
        if (n == 0) {
            delete this;
        }
        return static_cast<ULONG>(n);
    }

private:
    std::atomic<int32_t> refs_{1};
};

// One stored property. type holds a yzSysProperty constant, and only the field that type uses is
// meaningful. Bool, int32 and uint32 all live in integer, with bools stored as 0 or 1.
struct Value {
    LONG type = 0;
    int64_t integer = 0;
    double real = 0;
    GUID guid{};
    std::u16string text;
};

// All four bag versions are served by the one IyzSysPropertyBag4 object.
bool isBagIid(REFIID iid) {
    return IsEqualGUID(iid, IID_IyzSysPropertyBag) || IsEqualGUID(iid, IID_IyzSysPropertyBag2) ||
           IsEqualGUID(iid, IID_IyzSysPropertyBag3) || IsEqualGUID(iid, IID_IyzSysPropertyBag4);
}

// A bag of the service: typed values by tag. Enumerations, clones, change marks and timestamps
// are not offered.
class Bag final : public IyzSysPropertyBag4, private RefCounted {
public:
    // The values are copied in, so a bag found by a search is independent of the device list it
    // came from and of later bags.
    explicit Bag(std::map<ULONG, Value> values = {}) : values_(std::move(values)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        // IUnknown and any of the four bag interfaces yield the same IyzSysPropertyBag4 pointer,
        // with one reference added.
        if (!IsEqualGUID(iid, IID_IUnknown) && !isBagIid(iid)) {
            return E_NOINTERFACE;
        }
        addRef();
        *out = static_cast<IyzSysPropertyBag4*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }

    HRESULT EnumPropertyTags(IyzSysEnumPropertyTag** tags) override { return notImplemented(tags); }
    HRESULT HasProperty(ULONG tag) override {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // A missing tag gives S_FALSE, which is a success code, not an error.
        return values_.count(tag) != 0 ? S_OK : S_FALSE;
    }
    HRESULT GetPropertyType(ULONG tag, LONG* type) override {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto it = values_.find(tag);
        if (it == values_.end()) {
            return YZSYS_E_NO_PROPERTY;
        }
        *type = it->second.type;
        return S_OK;
    }
    HRESULT RemoveProperty(ULONG tag) override {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // In a map, erase returns 0 or 1, so removing a missing tag reports YZSYS_E_NO_PROPERTY.
        return values_.erase(tag) != 0 ? S_OK : YZSYS_E_NO_PROPERTY;
    }
    HRESULT RemoveAll() override {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        values_.clear();
        return S_OK;
    }
    HRESULT SetBool(ULONG tag, BOOL value) override {
        Value v;
        // Any non-zero BOOL is stored as 1, so GetBool returns 1 for any true value that was set.
        v.integer = value != 0 ? 1 : 0;
        return set(tag, yzSysPropertyBool, v);
    }
    HRESULT SetInt32(ULONG tag, LONG value) override {
        Value v;
        v.integer = value;
        return set(tag, yzSysPropertyInt32, v);
    }
    HRESULT SetUInt32(ULONG tag, ULONG value) override {
        Value v;
        v.integer = value;
        return set(tag, yzSysPropertyUInt32, v);
    }
    HRESULT SetDouble(ULONG tag, double value) override {
        Value v;
        v.real = value;
        return set(tag, yzSysPropertyDouble, v);
    }
    HRESULT SetGUID(ULONG tag, const GUID* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        Value v;
        v.guid = *value;
        return set(tag, yzSysPropertyGuid, v);
    }
    HRESULT SetString(ULONG tag, LPCWSTR value) override {
        Value v;
        // A null string is stored as an empty text that is still typed as a string.
        v.text = value != nullptr ? std::u16string(value) : std::u16string();
        return set(tag, yzSysPropertyString, v);
    }
    HRESULT SetTimestamp(ULONG, const TimestampFields*) override { return E_NOTIMPL; }
    HRESULT GetBool(ULONG tag, LONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = 0;
        // GetBool clears its output before the lookup, while the number getters below leave theirs
        // untouched on failure.
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyBool, v);
        if (hr == S_OK) {
            *value = static_cast<LONG>(v.integer);
        }
        return hr;
    }
    HRESULT GetInt32(ULONG tag, LONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyInt32, v);
        if (hr == S_OK) {
            *value = static_cast<LONG>(v.integer);
        }
        return hr;
    }
    HRESULT GetUInt32(ULONG tag, ULONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyUInt32, v);
        if (hr == S_OK) {
            *value = static_cast<ULONG>(v.integer);
        }
        return hr;
    }
    HRESULT GetDouble(ULONG tag, double* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyDouble, v);
        if (hr == S_OK) {
            *value = v.real;
        }
        return hr;
    }
    HRESULT GetGUID(ULONG tag, GUID* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyGuid, v);
        if (hr == S_OK) {
            *value = v.guid;
        }
        return hr;
    }
    HRESULT GetString(ULONG tag, BSTR* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = nullptr;
        Value v;
        const HRESULT hr = get(tag, yzSysPropertyString, v);
        if (hr != S_OK) {
            return hr;
        }
        *value = allocBstr(v.text);
        // allocBstr returns null only when malloc fails; that case is reported as E_OUTOFMEMORY
        // with the output left null.
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetTimestamp(ULONG, TimestampFields*) override { return E_NOTIMPL; }
    HRESULT Clone(IyzSysPropertyBag4** copy) override { return notImplemented(copy); }
    // Reports S_FALSE, because MarkChanged never records a change.
    HRESULT ClearChanges() override { return S_FALSE; }
    HRESULT EnumChangedTags(IyzSysEnumPropertyTag** tags) override { return notImplemented(tags); }
    HRESULT GetTimestampRaw(ULONG, yzSysAttrTimestampUTC*) override { return E_NOTIMPL; }
    HRESULT SetTimestampRaw(ULONG, const yzSysAttrTimestampUTC*) override { return E_NOTIMPL; }
    HRESULT Lock() override {
        // Takes the same recursive mutex as every accessor. A thread holding Lock can still call
        // the getters and setters, while other threads wait until the matching Unlock.
        lock_.lock();
        return S_OK;
    }
    HRESULT Unlock() override {
        lock_.unlock();
        return S_OK;
    }
    HRESULT ClearChange(ULONG, BOOL*) override { return E_NOTIMPL; }
    HRESULT MarkChanged(ULONG) override { return E_NOTIMPL; }

    // The text of a string property, or nothing.
    std::u16string text(ULONG tag) {
        Value v;
        return get(tag, yzSysPropertyString, v) == S_OK ? v.text : std::u16string();
    }

private:
    template <class T>
    static HRESULT notImplemented(T** out) {
        // Nulls a non-null output before E_NOTIMPL, so callers of the enumeration and clone
        // methods get a null pointer back.
        if (out != nullptr) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT set(ULONG tag, LONG type, Value& v) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto it = values_.find(tag);
        // The first set fixes a tag's type. SetInt32(7, 5) followed by SetString(7, ...) returns
        // YZSYS_E_WRONG_TYPE and keeps 5, while SetInt32(7, 6) overwrites it. RemoveProperty frees
        // the tag for another type.
        if (it != values_.end() && it->second.type != type) {
            return YZSYS_E_WRONG_TYPE;
        }
        v.type = type;
        values_[tag] = v;
        return S_OK;
    }
    HRESULT get(ULONG tag, LONG type, Value& v) {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        auto it = values_.find(tag);
        if (it == values_.end()) {
            return YZSYS_E_NO_PROPERTY;
        }
        // A stored value of another type is reported, not converted; for example, GetUInt32 on an
        // int32 property gives YZSYS_E_WRONG_TYPE.
        if (it->second.type != type) {
            return YZSYS_E_WRONG_TYPE;
        }
        // v receives a copy, so the caller uses the value after the bag's lock is released.
        v = it->second;
        return S_OK;
    }

    // Recursive, so a caller that holds Lock() does not block its own accessor calls on the same
    // thread.
    std::recursive_mutex lock_;
    std::map<ULONG, Value> values_;
};

// An item that is no bag: it refuses every bag interface, and a caller that uses it as a bag
// anyway gets E_FAIL from every method.
class ForeignItem final : public IyzSysPropertyBag4, private RefCounted {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        // Only IUnknown is granted. bagArgument therefore shows this item as "object", and a
        // caller querying it for a bag interface gets E_NOINTERFACE.
        if (!IsEqualGUID(iid, IID_IUnknown)) {
            return E_NOINTERFACE;
        }
        addRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    HRESULT EnumPropertyTags(IyzSysEnumPropertyTag**) override { return E_FAIL; }
    HRESULT HasProperty(ULONG) override { return E_FAIL; }
    HRESULT GetPropertyType(ULONG, LONG*) override { return E_FAIL; }
    HRESULT RemoveProperty(ULONG) override { return E_FAIL; }
    HRESULT RemoveAll() override { return E_FAIL; }
    HRESULT SetBool(ULONG, BOOL) override { return E_FAIL; }
    HRESULT SetInt32(ULONG, LONG) override { return E_FAIL; }
    HRESULT SetUInt32(ULONG, ULONG) override { return E_FAIL; }
    HRESULT SetDouble(ULONG, double) override { return E_FAIL; }
    HRESULT SetGUID(ULONG, const GUID*) override { return E_FAIL; }
    HRESULT SetString(ULONG, LPCWSTR) override { return E_FAIL; }
    HRESULT SetTimestamp(ULONG, const TimestampFields*) override { return E_FAIL; }
    HRESULT GetBool(ULONG, LONG*) override { return E_FAIL; }
    HRESULT GetInt32(ULONG, LONG*) override { return E_FAIL; }
    HRESULT GetUInt32(ULONG, ULONG*) override { return E_FAIL; }
    HRESULT GetDouble(ULONG, double*) override { return E_FAIL; }
    HRESULT GetGUID(ULONG, GUID*) override { return E_FAIL; }
    HRESULT GetString(ULONG, BSTR*) override { return E_FAIL; }
    HRESULT GetTimestamp(ULONG, TimestampFields*) override { return E_FAIL; }
    HRESULT Clone(IyzSysPropertyBag4**) override { return E_FAIL; }
    HRESULT ClearChanges() override { return E_FAIL; }
    HRESULT EnumChangedTags(IyzSysEnumPropertyTag**) override { return E_FAIL; }
    HRESULT GetTimestampRaw(ULONG, yzSysAttrTimestampUTC*) override { return E_FAIL; }
    HRESULT SetTimestampRaw(ULONG, const yzSysAttrTimestampUTC*) override { return E_FAIL; }
    HRESULT Lock() override { return E_FAIL; }
    HRESULT Unlock() override { return E_FAIL; }
    HRESULT ClearChange(ULONG, BOOL*) override { return E_FAIL; }
    HRESULT MarkChanged(ULONG) override { return E_FAIL; }
};

// What an enumerator hands out of an item it holds: an object with a reference of the caller's
// own, a text as a BSTR the caller frees.
IUnknown* handOut(IUnknown* item) {
    // The enumerator keeps its own reference, and the caller gets a separate one.
    item->AddRef();
    return item;
}
BSTR handOut(const std::u16string& text) {
    // Makes a fresh copy on each hand-out, so handing out the same item twice (after Reset) gives
    // two BSTRs to free.
    return allocBstr(text);
}
void drop(IUnknown* item) {
    // Gives back the reference the enumerator took over at construction.
    item->Release();
}
void drop(const std::u16string&) {}

// An enumerator over items it holds (a reference to each object).
template <class Interface, const IID& kIid, class Item, class Held>
class Enumerator final : public Interface, private RefCounted {
public:
    // Takes over the references in items. outBags and FindPropertyBags pass freshly made objects
    // without AddRef, and the destructor releases each one.
    explicit Enumerator(std::vector<Held> items) : items_(std::move(items)) {}
    ~Enumerator() override {
        for (const Held& item : items_) {
            drop(item);
        }
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kIid)) {
            return E_NOINTERFACE;
        }
        addRef();
        *out = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }
    HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
        // fetched may be null only when exactly one item is asked for.
        if (items == nullptr || (count != 1 && fetched == nullptr)) {
            return E_POINTER;
        }
        ULONG n = 0;
        // Example: with three items and position 2, Next(2, ...) hands out one item, sets fetched
        // to 1 and returns S_FALSE; a further Next returns S_FALSE with fetched 0.
        while (n < count && position_ < items_.size()) {
            items[n++] = handOut(items_[position_++]);
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // Skip stops at the end. With three items and position 1, Skip(5) moves to 3 and returns
        // S_FALSE, while Skip(2) would return S_OK.
        const size_t left = items_.size() - position_;
        position_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        // Only rewinds; items already handed out stay with their callers.
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(Interface** clone) override {
        if (clone != nullptr) {
            *clone = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    std::vector<Held> items_;
    // Index of the next item to hand out; it equals items_.size() once all items are out.
    size_t position_ = 0;
};

using EnumUnknown = Enumerator<IyzSysEnumUnknown, IID_IyzSysEnumUnknown, IUnknown*, IUnknown*>;
using EnumString = Enumerator<IyzSysEnumString, IID_IyzSysEnumString, BSTR, std::u16string>;

// --- What the framework methods received and hand out ------------------------------------------

// A text argument as the call record shows it.
std::string textArgument(LPCWSTR text) {
    return text != nullptr ? utf16ToUtf8(text) : "(null)";
}

// A bag argument as the call record shows it: "bag:" and its resource-name text, "object" for
// something that is no bag, "(null)".
std::string bagArgument(IUnknown* object) {
    if (object == nullptr) {
        return "(null)";
    }
    IyzSysPropertyBag4* bag = nullptr;
    // A ForeignItem fails this query and so appears as "object"; a bag's query adds a reference
    // that is released below.
    if (object->QueryInterface(IID_IyzSysPropertyBag4, reinterpret_cast<void**>(&bag)) != S_OK || bag == nullptr) {
        return "object";
    }
    BSTR text = nullptr;
    std::string name;
    // A bag without a resource-name text is shown as just "bag:".
    if (bag->GetString(qvsysTags::kResourceName, &text) == S_OK) {
        name = utf16ToUtf8(text);
    }
    // Also accepts the null left by a failed GetString.
    freeBstr(text);
    bag->Release();
    return "bag:" + name;
}

std::string flagArgument(BOOL flag) {
    // TRUE shows as "1", FALSE as "0", and any other value as its own number.
    return std::to_string(static_cast<long>(flag));
}

// Records a call of a framework method; true when the method answers (with `hr`), false when it
// answers E_NOTIMPL without doing anything.
bool recordCall(const std::string& method, const std::vector<std::string>& arguments, HRESULT& hr) {
    // Example: method "11" with arguments "name" and "7" gives "11 name|7", and a method without
    // arguments is just its number. The text is built before g_controlLock is taken.
    std::string call = method;
    for (size_t i = 0; i < arguments.size(); ++i) {
        call += (i == 0 ? " " : "|") + arguments[i];
    }
    std::lock_guard<std::mutex> hold(g_controlLock);
    // At 16 entries the oldest entry is removed before adding, so the list stays within
    // kCallsKept.
    if (g_calls.size() == kCallsKept) {
        g_calls.erase(g_calls.begin());
    }
    g_calls.push_back(call);
    // Both settings are read under the same lock that qvsim_answerCalls uses, so a method always
    // sees the flag and result from one call of it.
    hr = g_answering ? g_answer : E_NOTIMPL;
    return g_answering;
}

// What an answering method hands out: texts "m<method>.<n> é", bags whose resource-name text is
// "m<method>.<n>", flags TRUE, numbers minus the method.
std::string outName(const std::string& method, int n) {
    // Example: outName("5", 2) is "m5.2".
    return "m" + method + "." + std::to_string(n);
}

BSTR outText(const std::string& method, int n) {
    // The added bytes are the UTF-8 form of é, so outText("13", 1) hands out "m13.1 é" as UTF-16.
    return allocBstr(utf8ToUtf16(outName(method, n) + " \xC3\xA9"));
}

IyzSysPropertyBag4* outBag(const std::string& method, int n) {
    // The new bag's single reference goes to whoever called outBag.
    Bag* bag = new Bag();
    bag->SetString(qvsysTags::kResourceName, utf8ToUtf16(outName(method, n)).c_str());
    return bag;
}

// An enumerator over two answered bags of a method.
IyzSysEnumUnknown* outBags(const std::string& method) {
    // The enumerator takes over both fresh references, so the bags are destroyed with it unless a
    // caller has fetched them.
    return new EnumUnknown({outBag(method, 1), outBag(method, 2)});
}

template <class T>
void clearOut(T** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
}

// --- Devices ---------------------------------------------------------------------------------

struct Device {
    // Names are only compared with the search criteria; only the values become part of a found
    // bag.
    std::vector<std::u16string> names;
    std::map<ULONG, Value> values;
};

std::string devicesPath() {
    const char* env = std::getenv("QVPLATFORM_ROOT");
    // An unset or empty QVPLATFORM_ROOT falls back to /tmp/qvplatform.
    const std::string root = env != nullptr && *env != 0 ? env : "/tmp/qvplatform";
    return root + "/ProgramData/Quorvane/SysConfig/devices.txt";
}

bool parseGuid(const std::string& text, GUID& guid) {
    unsigned d1 = 0;
    unsigned d2 = 0;
    unsigned d3 = 0;
    unsigned b[8] = {};
    // Accepts only the braced, dash-separated hex form; unless all 11 fields are read, the value
    // is refused.
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        return false;
    }
    guid.Data1 = d1;
    guid.Data2 = static_cast<WORD>(d2);
    guid.Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<BYTE>(b[i]);
    }
    return true;
}

// Reads the device file; lines it cannot read are skipped.
std::vector<Device> readDevices() {
    std::vector<Device> devices;
    // The file is read afresh on every search, so an edit takes effect at the next
    // FindPropertyBags call.
    std::istringstream in(qvstandin::readFileText(devicesPath()));
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return of a CRLF line end so it does not end up in names and texts.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::string kind;
        // Skips blank lines and lines whose first word starts with '#'.
        if (!(words >> kind) || kind[0] == '#') {
            continue;
        }
        // Each "device" line starts a new device; lines before the first such line have no device
        // to go to and are ignored.
        if (kind == "device") {
            devices.emplace_back();
            continue;
        }
        if (devices.empty()) {
            continue;
        }
        Device& device = devices.back();
        std::string rest;
        if (kind == "name") {
            // The name is the rest of the line after leading white space, inner spaces included;
            // each "name" line adds one more name.
            std::getline(words >> std::ws, rest);
            device.names.push_back(utf8ToUtf16(rest));
            continue;
        }
        std::string tagText;
        if (!(words >> tagText)) {
            continue;
        }
        // Read in base 0, so a tag may be decimal, 0x hex or 0-prefixed octal; for example,
        // "uint32 0x10 42" stores 42 at tag 16.
        const ULONG tag = static_cast<ULONG>(std::strtoul(tagText.c_str(), nullptr, 0));
        std::getline(words >> std::ws, rest);
        Value v;
        if (kind == "bool") {
            v.type = yzSysPropertyBool;
            v.integer = std::strtol(rest.c_str(), nullptr, 0) != 0 ? 1 : 0;
        } else if (kind == "int32") {
            v.type = yzSysPropertyInt32;
            v.integer = static_cast<LONG>(std::strtoll(rest.c_str(), nullptr, 0));
        } else if (kind == "uint32") {
            v.type = yzSysPropertyUInt32;
            v.integer = static_cast<ULONG>(std::strtoull(rest.c_str(), nullptr, 0));
        } else if (kind == "double") {
            v.type = yzSysPropertyDouble;
            v.real = std::strtod(rest.c_str(), nullptr);
        } else if (kind == "guid") {
            v.type = yzSysPropertyGuid;
            // An unreadable GUID drops the line rather than storing the empty GUID.
            if (!parseGuid(rest, v.guid)) {
                continue;
            }
        } else if (kind == "text") {
            v.type = yzSysPropertyString;
            v.text = utf8ToUtf16(rest);
        } else {
            // Lines of an unknown kind are ignored.
            continue;
        }
        // A later line for the same tag replaces the earlier value, whatever its type.
        device.values[tag] = v;
    }
    return devices;
}

// --- The framework ---------------------------------------------------------------------------

class Framework final : public ISysFramework3, public ISysFrameworkText, private RefCounted {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        // IUnknown and all three framework versions yield the ISysFramework3 base, while
        // ISysFrameworkText yields the other base: a different pointer that shares the same
        // reference count.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISysFramework) ||
            IsEqualGUID(iid, IID_ISysFramework2) || IsEqualGUID(iid, IID_ISysFramework3)) {
            *out = static_cast<ISysFramework3*>(this);
        } else if (IsEqualGUID(iid, IID_ISysFrameworkText)) {
            *out = static_cast<ISysFrameworkText*>(this);
        } else {
            return E_NOINTERFACE;
        }
        // Adds one reference per successful query, whichever interface was chosen.
        addRef();
        return S_OK;
    }
    ULONG AddRef() override { return addRef(); }
    ULONG Release() override { return release(); }

    HRESULT CreatePropertyBag(IyzSysPropertyBag4** bag) override {
        if (bag == nullptr) {
            return E_POINTER;
        }
        *bag = nullptr;
        HRESULT hr = S_OK;
        // The call is recorded like the others, but the answering result is thrown away, so bag
        // creation reacts only to forcing.
        recordCall("10", {}, hr);
        hr = S_OK;
        // Forcing is checked after recording, so a forced call still shows in qvsim_takeCalls.
        if (forced("createPropertyBag", hr)) {
            return hr;
        }
        *bag = new Bag();
        return S_OK;
    }

    HRESULT FindPropertyBags(LPCWSTR filter, ULONG mode, IyzSysPropertyBag4* criteria, IyzSysEnumUnknown** bags) override {
        if (bags == nullptr) {
            return E_POINTER;
        }
        *bags = nullptr;
        HRESULT hr = S_OK;
        recordCall("4", {textArgument(filter), std::to_string(mode), bagArgument(criteria)}, hr);
        hr = S_OK;
        // Checked before the arguments, so a forced result wins even when the arguments are
        // invalid.
        if (forced("findPropertyBags", hr)) {
            return hr;
        }
        static const std::u16string kHostPrefix = u"//localhost/";
        // Only a filter starting with "//localhost/", mode 2 and a criteria bag are served;
        // anything else gets E_INVALIDARG with *bags left null.
        if (filter == nullptr || criteria == nullptr || mode != 2 ||
            std::u16string(filter).compare(0, kHostPrefix.size(), kHostPrefix) != 0) {
            return E_INVALIDARG;
        }
        std::vector<std::u16string> wanted;
        // Both the resource name and the user alias of the criteria are searched for; a criteria
        // bag with neither matches no device.
        for (ULONG tag : {qvsysTags::kResourceName, qvsysTags::kUserAlias}) {
            BSTR text = nullptr;
            if (criteria->GetString(tag, &text) == S_OK && text != nullptr) {
                wanted.emplace_back(text);
            }
            freeBstr(text);
        }
        std::vector<IUnknown*> found;
        for (Device& device : readDevices()) {
            bool match = false;
            // A device matches when any of its names equals any wanted text, ignoring ASCII case.
            for (const auto& name : device.names) {
                for (const auto& w : wanted) {
                    match = match || equalIgnoringCase(name, w);
                }
            }
            if (match) {
                // Each match gets a new bag holding a copy of the device's values; the device's
                // names are not put into it.
                found.push_back(static_cast<IyzSysPropertyBag4*>(new Bag(device.values)));
            }
        }
        int32_t foreign = -1;
        {
            std::lock_guard<std::mutex> hold(g_controlLock);
            foreign = g_foreignPosition;
        }
        if (foreign >= 0) {
            // The position is clamped to the end. With two matches, position 0 puts the foreign
            // item first and position 5 puts it third, which is last.
            const size_t at = static_cast<size_t>(foreign) < found.size() ? static_cast<size_t>(foreign) : found.size();
            found.insert(found.begin() + static_cast<std::ptrdiff_t>(at), static_cast<IyzSysPropertyBag4*>(new ForeignItem()));
        }
        // While a foreign position is set, even a search with no matches returns S_OK and an
        // enumerator holding only the foreign item.
        if (found.empty()) {
            // S_FALSE with a null enumerator means no device matched.
            return S_FALSE;
        }
        *bags = new EnumUnknown(std::move(found));
        return S_OK;
    }

    // The other methods record their calls. Unless answering is switched on they answer
    // E_NOTIMPL and hand out nothing; answering, they answer the chosen result and fill their
    // text, flag and number outputs also when that result is a failure, and hand out bags and
    // enumerators only with a success.
    HRESULT EnumItems(LPCWSTR name, IyzSysEnumUnknown** out) override {
        // Answering with a success, this hands out an enumerator over bags named "m3.1" and
        // "m3.2".
        return objects("3", {textArgument(name)}, out, [] { return outBags("3"); });
    }
    HRESULT EnumNames(LPCWSTR name, IyzSysEnumString** out) override {
        return objects("5", {textArgument(name)}, out, [] {
            // The first name is "m5.1 é" and the second "m5.2", both as UTF-16.
            return new EnumString({utf8ToUtf16(outName("5", 1) + " \xC3\xA9"), utf8ToUtf16(outName("5", 2))});
        });
    }
    HRESULT GetPropertyBag(LPCWSTR name, IyzSysPropertyBag4** out) override {
        return objects("6", {textArgument(name)}, out, [] { return outBag("6", 1); });
    }
    HRESULT EnumObjects(LPCWSTR name, IyzSysEnumUnknown** out) override {
        return objects("7", {textArgument(name)}, out, [] { return outBags("7"); });
    }
    HRESULT RegisterNotification(LPCWSTR name, IyzSysNotificationHandler* sink, ULONG64 context) override {
        HRESULT hr = S_OK;
        // Without answering, or with a failing answer, the stored sink and context stay as they
        // were.
        if (!recordCall("8", {textArgument(name), sinkArgument(sink), std::to_string(context)}, hr) || FAILED(hr)) {
            return hr;
        }
        IyzSysNotificationHandler* dropped = nullptr;
        if (sink != nullptr) {
            // The new sink gets its reference before it is stored, and the previous sink is
            // released only after the lock is left, so no sink's Release runs under g_controlLock.
            sink->AddRef();
        }
        {
            std::lock_guard<std::mutex> hold(g_controlLock);
            dropped = g_sink;
            g_sink = sink;
            g_sinkContext = context;
        }
        if (dropped != nullptr) {
            dropped->Release();
        }
        return hr;
    }
    HRESULT ApplyTags(IyzSysPropertyBag4* bag, ULONG count, const ULONG* tags, BOOL flag) override {
        std::string list = "[";
        // Null tags show as "[]" whatever count says; count 2 with tags 5 and 9 shows as "[5,9]".
        for (ULONG i = 0; tags != nullptr && i < count; ++i) {
            list += (i == 0 ? "" : ",") + std::to_string(tags[i]);
        }
        HRESULT hr = S_OK;
        recordCall("9", {bagArgument(bag), std::to_string(count), list + "]", flagArgument(flag)}, hr);
        return hr;
    }
    HRESULT SetOption(LPCWSTR name, ULONG value) override {
        return result("11", {textArgument(name), std::to_string(value)});
    }
    HRESULT Control(ULONG_PTR first, ULONG_PTR second, ULONG_PTR third) override {
        return result("12", {std::to_string(first), std::to_string(second), std::to_string(third)});
    }
    HRESULT QueryItem(LPCWSTR name, LPCWSTR secondName, ULONG value, BOOL* flag, BSTR* first, BSTR* second) override {
        HRESULT hr = S_OK;
        // Whenever answering is on, the outputs are filled even with a failing hr, and the caller
        // then owns the BSTRs.
        if (recordCall("13", {textArgument(name), textArgument(secondName), std::to_string(value)}, hr)) {
            fillFlag(flag);
            fillText(first, "13", 1);
            fillText(second, "13", 2);
        }
        return hr;
    }
    HRESULT CheckPropertyBag(IyzSysPropertyBag4* bag, BOOL flag, BOOL* result, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("14", {bagArgument(bag), flagArgument(flag)}, hr)) {
            fillFlag(result);
            fillText(text, "14", 1);
        }
        return hr;
    }
    HRESULT RenameItem(LPCWSTR name, LPCWSTR secondName, LPCWSTR thirdName) override {
        return result("15", {textArgument(name), textArgument(secondName), textArgument(thirdName)});
    }
    HRESULT DescribePropertyBag(IyzSysPropertyBag4* bag, ULONG value, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("16", {bagArgument(bag), std::to_string(value)}, hr)) {
            fillText(text, "16", 1);
        }
        return hr;
    }
    HRESULT EnableItem(LPCWSTR name, BOOL flag) override {
        return result("17", {textArgument(name), flagArgument(flag)});
    }
    // Reserved methods are recorded with no arguments and answer like the other methods.
    HRESULT Reserved18() override { return result("18", {}); }
    HRESULT Reserved19() override { return result("19", {}); }
    HRESULT Reserved20() override { return result("20", {}); }
    HRESULT Reserved21() override { return result("21", {}); }
    HRESULT DescribeItem(LPCWSTR name, BOOL flag, ULONG value, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("22", {textArgument(name), flagArgument(flag), std::to_string(value)}, hr)) {
            fillText(text, "22", 1);
        }
        return hr;
    }
    HRESULT AttachItem(LPCWSTR name, LPCWSTR secondName, BOOL flag, LPCWSTR thirdName, IUnknown* object) override {
        return result("23", {textArgument(name), textArgument(secondName), flagArgument(flag), textArgument(thirdName),
                             bagArgument(object)});
    }
    HRESULT LinkItem(LPCWSTR name, LPCWSTR secondName, BOOL flag, LPCWSTR thirdName) override {
        return result("24", {textArgument(name), textArgument(secondName), flagArgument(flag), textArgument(thirdName)});
    }
    HRESULT UnlinkItem(LPCWSTR name, LPCWSTR secondName) override {
        return result("25", {textArgument(name), textArgument(secondName)});
    }
    HRESULT QueryValue(LPCWSTR name, ULONG64 value, LONG* number, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("26", {textArgument(name), std::to_string(value)}, hr)) {
            // The number output is minus the method's position, here -26.
            if (number != nullptr) {
                *number = -26;
            }
            fillText(text, "26", 1);
        }
        return hr;
    }
    HRESULT Refresh(BOOL flag) override { return result("27", {flagArgument(flag)}); }
    HRESULT ValidatePropertyBag(IyzSysPropertyBag4* bag, BOOL first, BOOL second, BOOL* valid, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("28", {bagArgument(bag), flagArgument(first), flagArgument(second)}, hr)) {
            fillFlag(valid);
            fillText(text, "28", 1);
        }
        return hr;
    }
    HRESULT Reserved29() override { return result("29", {}); }
    HRESULT Reserved30() override { return result("30", {}); }
    HRESULT Reserved31() override { return result("31", {}); }
    HRESULT Reserved32() override { return result("32", {}); }
    HRESULT CreateItem(LPCWSTR name, IyzSysPropertyBag4* bag, BOOL flag, BSTR* text, IyzSysPropertyBag4** out) override {
        // The bag output is cleared first, so it stays null unless a successful answer hands one
        // out.
        clearOut(out);
        HRESULT hr = S_OK;
        if (recordCall("33", {textArgument(name), bagArgument(bag), flagArgument(flag)}, hr)) {
            fillText(text, "33", 1);
            // The text is filled even on failure; the bag is handed out only on success.
            if (SUCCEEDED(hr) && out != nullptr) {
                *out = outBag("33", 1);
            }
        }
        return hr;
    }
    HRESULT QueryItemState(LPCWSTR name, ULONG value, BOOL* flag, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("34", {textArgument(name), std::to_string(value)}, hr)) {
            fillFlag(flag);
            fillText(text, "34", 1);
        }
        return hr;
    }
    HRESULT EnumChildBags(LPCWSTR name, IyzSysEnumUnknown** out) override {
        return objects("35", {textArgument(name)}, out, [] { return outBags("35"); });
    }
    // The ISysFrameworkText methods are recorded as "T3" and "T4" instead of a number.
    HRESULT Reserved3() override { return result("T3", {}); }
    HRESULT GetItemText(LPCWSTR name, ULONG value, BSTR* text) override {
        HRESULT hr = S_OK;
        if (recordCall("T4", {textArgument(name), std::to_string(value)}, hr)) {
            fillText(text, "T4", 1);
        }
        return hr;
    }

private:
    // A method whose only output is its result.
    static HRESULT result(const std::string& method, const std::vector<std::string>& arguments) {
        // The result is E_NOTIMPL unless answering is on, and the chosen hr otherwise.
        HRESULT hr = S_OK;
        recordCall(method, arguments, hr);
        return hr;
    }
    // A method that hands out one object, made by `make` when it answers with a success.
    template <class T, class Make>
    static HRESULT objects(const std::string& method, const std::vector<std::string>& arguments, T** out, Make make) {
        // The output is cleared first, so when answering is off the output is null and the result
        // is E_NOTIMPL.
        clearOut(out);
        HRESULT hr = S_OK;
        if (recordCall(method, arguments, hr) && SUCCEEDED(hr)) {
            // A null output with a successful answer becomes E_POINTER, although the call has
            // already been recorded.
            if (out == nullptr) {
                return E_POINTER;
            }
            *out = make();
        }
        return hr;
    }
    static void fillFlag(BOOL* flag) {
        if (flag != nullptr) {
            *flag = TRUE;
        }
    }
    static void fillText(BSTR* text, const std::string& method, int n) {
        if (text != nullptr) {
            *text = outText(method, n);
        }
    }
    static std::string sinkArgument(IyzSysNotificationHandler* sink) {
        if (sink == nullptr) {
            return "(null)";
        }
        IyzSysNotificationHandler* same = nullptr;
        // The extra reference from the query is released at once; an object that refuses the
        // handler interface shows as "object".
        if (sink->QueryInterface(IID_IyzSysNotificationHandler, reinterpret_cast<void**>(&same)) != S_OK ||
            same == nullptr) {
            return "object";
        }
        same->Release();
        return "sink";
    }
};

}  // namespace

QVSYS_EXPORT HRESULT qvsysInstantiateFramework3(ULONG first, ULONG second, ULONG third, LPCWSTR experts,
                                                ISysFramework** framework) {
    // Counted before any check, so a call with a null output pointer is still counted and its
    // experts recorded.
    ++g_instantiations;
    {
        std::lock_guard<std::mutex> hold(g_controlLock);
        g_lastExperts = utf16ToUtf8(experts);
    }
    if (framework == nullptr) {
        return E_POINTER;
    }
    *framework = nullptr;
    HRESULT hr = S_OK;
    // Forcing comes before the no-framework switch and the argument check, so it overrides both.
    if (forced("instantiate", hr)) {
        return hr;
    }
    {
        std::lock_guard<std::mutex> hold(g_controlLock);
        // Example: after qvsim_forceNoFramework(2), the next two calls return S_OK with *framework
        // null and the third creates a framework; a negative count never runs out.
        if (g_noFramework != 0) {
            if (g_noFramework > 0) {
                --g_noFramework;
            }
            return S_OK;
        }
    }
    // Only the triple 1, 0, 2 together with a non-null expert list gets a framework.
    if (first != 1 || second != 0 || third != 2 || experts == nullptr) {
        return E_INVALIDARG;
    }
    *framework = static_cast<ISysFramework3*>(new Framework());
    return S_OK;
}

QVSYS_EXPORT int32_t qvsim_forceResult(const char* operation, int32_t hr, int32_t times) {
    // A null name is treated as empty and so refused like any other unknown name.
    const std::string op = operation != nullptr ? operation : "";
    if (op != "instantiate" && op != "createPropertyBag" && op != "findPropertyBags") {
        return -1;
    }
    std::lock_guard<std::mutex> hold(g_controlLock);
    // Replaces any earlier forcing of that operation; times 0 switches it off.
    g_forced[op] = Forcing{hr, times};
    return 0;
}

QVSYS_EXPORT void qvsim_forceNoFramework(int32_t times) {
    std::lock_guard<std::mutex> hold(g_controlLock);
    // Replaces the remaining count, so 0 stops the effect at once.
    g_noFramework = times;
}

QVSYS_EXPORT int32_t qvsim_instantiationCount(void) {
    return g_instantiations.load();
}

QVSYS_EXPORT void qvsim_slipForeignItem(int32_t position) {
    std::lock_guard<std::mutex> hold(g_controlLock);
    g_foreignPosition = position;
}

// Includes objects still held by callers, such as bags fetched from an enumerator that has already
// been released.
QVSYS_EXPORT int32_t qvsim_liveObjects(void) {
    return g_live.load();
}

QVSYS_EXPORT void qvsim_lastExperts(char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_controlLock);
    // Copies at most size - 1 bytes and always terminates the buffer, so size 1 yields an empty
    // string.
    const size_t n = g_lastExperts.size() < static_cast<size_t>(size - 1) ? g_lastExperts.size() : static_cast<size_t>(size - 1);
    std::memcpy(buffer, g_lastExperts.data(), n);
    buffer[n] = '\0';
}

QVSYS_EXPORT void qvsim_answerCalls(int32_t answering, int32_t hr) {
    std::lock_guard<std::mutex> hold(g_controlLock);
    // Switching answering off keeps the recording; only the results go back to E_NOTIMPL.
    g_answering = answering != 0;
    g_answer = hr;
}

QVSYS_EXPORT void qvsim_takeCalls(char* buffer, int32_t size) {
    std::string calls;
    {
        std::lock_guard<std::mutex> hold(g_controlLock);
        // Calls are joined oldest first.
        for (const std::string& call : g_calls) {
            calls += (calls.empty() ? "" : "; ") + call;
        }
        // Cleared before the buffer is checked, so a call with a null buffer or a non-positive
        // size just discards the record.
        g_calls.clear();
    }
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const size_t n = calls.size() < static_cast<size_t>(size - 1) ? calls.size() : static_cast<size_t>(size - 1);
    std::memcpy(buffer, calls.data(), n);
    buffer[n] = '\0';
}

QVSYS_EXPORT int32_t qvsim_notifyRegistered(uint32_t event) {
    IyzSysNotificationHandler* sink = nullptr;
    ULONG64 context = 0;
    {
        std::lock_guard<std::mutex> hold(g_controlLock);
        sink = g_sink;
        context = g_sinkContext;
        if (sink != nullptr) {
            // The sink gets its own reference under the lock, so a concurrent RegisterNotification
            // that replaces and releases it cannot free it during Notify.
            sink->AddRef();
        }
    }
    if (sink == nullptr) {
        return -1;
    }
    // The enumerator starts with one reference, which is released after Notify; a sink that wants
    // to keep the names must AddRef it.
    EnumString* names = new EnumString({utf8ToUtf16(outName("8", 1) + " \xC3\xA9"), utf8ToUtf16(outName("8", 2))});
    const HRESULT hr = sink->Notify(context, event, names);
    names->Release();
    sink->Release();
    return hr;
}
