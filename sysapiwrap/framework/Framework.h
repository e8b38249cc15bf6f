// The system-configuration framework as the system uses it: 27 operations, each one call of a
// framework method, with UTF-8 texts converted to and from UTF-16 and a failed result raised as
// HResultException (unless said otherwise).
#pragma once

#include "sysapiwrap/framework/HResultException.h"
#include "sysapiwrap/propbag/PropertyBagHandle.h"
#include "sysapiwrap/propbag/QVComObject.h"
#include "sysapiwrap/qvsysapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sysapiwrap {

// Compile-time policies of the framework handle; they hold no state and change no behaviour.
struct SystemAPIPropertyBagAccessor {};
struct KrastelPropertyBagAccessor {};
template <class First, class Second>
struct CompositePropertyBagAccessor2 {};
using DefaultPropertyBagAccessor = CompositePropertyBagAccessor2<SystemAPIPropertyBagAccessor, KrastelPropertyBagAccessor>;

// What a notification is delivered to: the context registered with registerNotification is a
// pointer to one of these, which must stay alive while it is registered. Its first virtual
// operation is the one called.
class NotificationCallback {
public:
    virtual void notify(ULONG event, const std::vector<std::string>& names) = 0;

protected:
    ~NotificationCallback() = default;
};

template <class Accessor>
class Framework {
public:
    virtual ~Framework() = default;

    // 1: a new, empty bag (method 10).
    virtual PropertyBagHandle createPropertyBag() = 0;
    // 2: the bags enumerated for a name (method 3).
    virtual std::vector<PropertyBagHandle> enumPropertyBags(const std::string& name) = 0;
    // 3: the bags matching a filter and a criteria bag (method 4); none when nothing matches.
    virtual std::vector<PropertyBagHandle> findPropertyBags(const std::string& filter, ULONG mode,
                                                            const PropertyBagHandle& criteria) = 0;
    // 4: the texts enumerated for a name (method 5).
    virtual std::vector<std::string> enumNames(const std::string& name) = 0;
    // 5: one bag (method 6).
    virtual PropertyBagHandle getPropertyBag(const std::string& name) = 0;
    // 6: the objects enumerated for a name (method 7).
    virtual std::vector<QVComPtr<IUnknown>> enumObjects(const std::string& name) = 0;
    // 7: registers the notification sink (made on first use) under a name with a context (a
    // NotificationCallback*; method 8).
    virtual void registerNotification(const std::string& name, ULONG64 context) = 0;
    // 8: unregisters the name (method 8 with no sink and context 0); the result is not looked at.
    virtual void unregisterNotification(const std::string& name) = 0;
    // 9: method 9 with the tags; an empty vector raises InvalidArgException before any call.
    virtual HRESULT applyTags(const PropertyBagHandle& bag, const std::vector<ULONG>& tags, bool flag) = 0;
    // 10: method 11.
    virtual void setOption(const std::string& name, ULONG value) = 0;
    // 11: method 12, the arguments passed through unchanged.
    virtual HRESULT control(ULONG_PTR first = 0, ULONG_PTR second = 0, ULONG_PTR third = 0) = 0;
    // 12: method 13.
    virtual void queryItem(const std::string& name, const std::string& secondName, ULONG value, bool& flag,
                           std::string& first, std::string& second) = 0;
    // 13: method 14; the outputs are filled before the result is tested.
    virtual void checkPropertyBag(const PropertyBagHandle& bag, bool flag, bool& result, std::string& text) = 0;
    // 14: method 15.
    virtual void renameItem(const std::string& name, const std::string& secondName, const std::string& thirdName) = 0;
    // 15: method 16; the reference `bag` carries is taken over and released.
    virtual std::string describePropertyBag(IyzSysPropertyBag4* bag, ULONG value) = 0;
    // 16: method 17.
    virtual void enableItem(const std::string& name, bool flag) = 0;
    // 17: method 22.
    virtual std::string describeItem(const std::string& name, bool flag, ULONG value) = 0;
    // 18: method 23.
    virtual void attachItem(const std::string& name, const std::string& secondName, bool flag,
                            const std::string& thirdName, IUnknown* object) = 0;
    // 19: method 24.
    virtual void linkItem(const std::string& name, const std::string& secondName, bool flag,
                          const std::string& thirdName) = 0;
    // 20: method 25.
    virtual void unlinkItem(const std::string& name, const std::string& secondName) = 0;
    // 21: method 26; the outputs are filled before the result is tested.
    virtual void queryValue(const std::string& name, ULONG64 value, std::int32_t& number, std::string& text) = 0;
    // 22: method 27.
    virtual HRESULT refresh(bool flag) = 0;
    // 23 to 25 call the extension {1AA54089-...}, 26 the extension {265BBDB2-...}, 27 the
    // interface {121CA7DA-...}; a framework that does not answer the interface raises
    // HResultException with its QueryInterface result. Outputs are filled before the result is
    // tested.
    // 23: method 28.
    virtual void validatePropertyBag(const PropertyBagHandle& bag, bool first, bool second, bool& result,
                                     std::string& text) = 0;
    // 24: method 33; then a new empty bag (operation 1) when `fresh` is set, else the bag that
    // method 33 handed out.
    virtual PropertyBagHandle createItem(const std::string& name, const PropertyBagHandle& bag, bool fresh,
                                         std::string& text) = 0;
    // 25: method 34.
    virtual void queryItemState(const std::string& name, ULONG value, bool& flag, std::string& text) = 0;
    // 26: method 35.
    virtual std::vector<PropertyBagHandle> enumChildBags(const std::string& name) = 0;
    // 27: method 4 of {121CA7DA-...}.
    virtual void getItemText(const std::string& name, ULONG value, std::string& text) = 0;
};

using DefaultFramework = Framework<DefaultPropertyBagAccessor>;

}  // namespace sysapiwrap
