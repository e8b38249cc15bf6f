// A counted reference to one property bag (through IID_IyzSysPropertyBag4), with typed getters
// and a setter that throw HResultException on failure.
#pragma once

#include "sysapiwrap/framework/HResultException.h"
#include "sysapiwrap/qvsysapi.h"

#include <string>

namespace sysapiwrap {

class PropertyBagHandle {
public:
    // A handle on a new, empty in-process bag: the default content of a handle that a search may
    // later overwrite. Its reads fail with 0x80040371.
    PropertyBagHandle();
    // Adds a reference to `bag`; a null bag raises UnexpectedException (E_UNEXPECTED).
    explicit PropertyBagHandle(IyzSysPropertyBag4* bag);
    PropertyBagHandle(const PropertyBagHandle& other) noexcept;
    // Does nothing when both refer to the same object (equal pointers, or the same IUnknown
    // identity); otherwise releases the old reference and takes the other's.
    PropertyBagHandle& operator=(const PropertyBagHandle& other) noexcept;
    ~PropertyBagHandle();

    ULONG getUInt32(ULONG tag) const;
    // A non-zero value reads as true.
    bool getBool(ULONG tag) const;

    // The UTF-8 text set as UTF-16. A text that cannot be converted raises
    // qv::cor::exception::InvalidSequence before the bag is called, in both forms.
    void setString(ULONG tag, const std::string& text) const;
    HRESULT setStringResult(ULONG tag, const std::string& text) const;

    IyzSysPropertyBag4* get() const noexcept { return bag_; }

private:
    IyzSysPropertyBag4* bag_ = nullptr;
};

}  // namespace sysapiwrap
