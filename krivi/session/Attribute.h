// One engine attribute owned by an object: making the object adds the attribute to the engine
// session (through the wrapper), destroying it deletes the attribute again.
#pragma once

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace krivi {

namespace detail {
// The wrapper's add operation for each value type an Attribute supports (checked: throws).
void addAttribute(IviWrapperInterface& wrapper, ViAttr id, ViConstString name, void* defaultValue, IviAttrFlags flags,
                  ReadAttrViAddr_CallbackPtr readCallback, WriteAttrViAddr_CallbackPtr writeCallback);
// The wrapper's deleteAttribute (checked), every failure dropped.
void deleteAttributeQuietly(IviWrapperInterface& wrapper, ViAttr id) noexcept;
}  // namespace detail

template <class T>
class AttributeBase {
public:
    virtual ~AttributeBase() = default;
};

// An attribute of value type T whose engine read and write callbacks have the types ReadCallback
// and WriteCallback. Construction throws what the wrapper's add operation throws (no attribute
// is left behind); destruction drops every engine error.
template <class T, class ReadCallback, class WriteCallback>
class Attribute final : public AttributeBase<T> {
public:
    Attribute(IviWrapperInterface& wrapper, ViAttr id, ViConstString name, T defaultValue, IviAttrFlags flags,
              ReadCallback readCallback, WriteCallback writeCallback)
        : id_(id), wrapper_(&wrapper) {
        detail::addAttribute(wrapper, id, name, defaultValue, flags, readCallback, writeCallback);
    }
    ~Attribute() override { detail::deleteAttributeQuietly(*wrapper_, id_); }
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;

    ViAttr id() const { return id_; }

private:
    ViAttr id_;
    IviWrapperInterface* wrapper_;  // not owned
};

// The address-valued attribute of the per-session object.
using AddressAttribute = Attribute<void*, ReadAttrViAddr_CallbackPtr, WriteAttrViAddr_CallbackPtr>;

}  // namespace krivi
