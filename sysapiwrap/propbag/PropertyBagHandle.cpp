/*
 * Holds one counted reference to a property bag and forwards typed reads and writes to it. Each
 * constructor takes exactly one reference, which the destructor releases and assignment swaps.
 * Failed HRESULTs become an HResultException that carries this source's name and the failing line.
 * The default constructor builds a fresh in-process bag. Assignment compares COM identity, so
 * re-assigning a handle to the object it already holds leaves the reference count untouched.
 */
#include "sysapiwrap/propbag/PropertyBagHandle.h"

#include "sysapiwrap/framework/WideText.h"
#include "sysapiwrap/propbag/CyzDynamicPropertyBag.h"

namespace sysapiwrap {

namespace {

constexpr const char* kSourceFile = "sysapiwrap/propbag/PropertyBagHandle";

[[noreturn]] void raise(HRESULT hr, std::int32_t line) {
    throw HResultException(hr, kSourceFile, line, qverr::kComponent);
}

// Two interface pointers to one object may differ, so both are queried for IUnknown and those
// results are compared. A null IUnknown on either side counts as different.
bool sameObject(IyzSysPropertyBag4* a, IyzSysPropertyBag4* b) noexcept {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    IUnknown* ia = nullptr;
    IUnknown* ib = nullptr;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
    const bool same = ia != nullptr && ia == ib;
    releasePointer(ia);
    releasePointer(ib);
    return same;
}

}  // namespace

PropertyBagHandle::PropertyBagHandle() {
    try {
        bag_ = createDynamicPropertyBag();  // carries the handle's reference
    } catch (long hr) {
        raise(static_cast<HRESULT>(hr), __LINE__);
    }
}

PropertyBagHandle::PropertyBagHandle(IyzSysPropertyBag4* bag) : bag_(bag) {
    if (bag_ == nullptr) {
        throw UnexpectedException(E_UNEXPECTED, kSourceFile, __LINE__, qverr::kComponent);
    }
    bag_->AddRef();
}

PropertyBagHandle::PropertyBagHandle(const PropertyBagHandle& other) noexcept : bag_(other.bag_) {
    if (bag_ != nullptr) {
        bag_->AddRef();
    }
}

PropertyBagHandle& PropertyBagHandle::operator=(const PropertyBagHandle& other) noexcept {
    if (sameObject(bag_, other.bag_)) {
        return *this;
    }
    // The new reference is taken before the old one is released, so an object reachable through
    // both pointers never drops to a zero count in between.
    IyzSysPropertyBag4* old = bag_;
    bag_ = other.bag_;
    if (bag_ != nullptr) {
        bag_->AddRef();
    }
    releasePointer(old);
    return *this;
}

PropertyBagHandle::~PropertyBagHandle() {
    releasePointer(bag_);
}

ULONG PropertyBagHandle::getUInt32(ULONG tag) const {
    ULONG value = 0;
    const HRESULT hr = bag_->GetUInt32(tag, &value);
    if (FAILED(hr)) {
        raise(hr, __LINE__);
    }
    return value;
}

bool PropertyBagHandle::getBool(ULONG tag) const {
    LONG value = 0;
    const HRESULT hr = bag_->GetBool(tag, &value);
    if (FAILED(hr)) {
        raise(hr, __LINE__);
    }
    return value != 0;
}

HRESULT PropertyBagHandle::setStringResult(ULONG tag, const std::string& text) const {
    const std::u16string wide = toWide(text);
    return bag_->SetString(tag, wide.c_str());
}

void PropertyBagHandle::setString(ULONG tag, const std::string& text) const {
    const HRESULT hr = setStringResult(tag, text);
    if (FAILED(hr)) {
        raise(hr, __LINE__);
    }
}

}  // namespace sysapiwrap
