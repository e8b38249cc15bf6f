/*
 * Implements every framework operation on one ISysFramework instance. Each operation converts the
 * UTF-8 texts it takes with toWide and makes its framework call. A failed HRESULT becomes an
 * HResultException through QV_CHECK, tagged with this file and the line of the failing call.
 * Enumerators handed out are drained by forEachItem, whose items become bag handles in bagsOf,
 * UTF-8 texts in enumNames and Notify, or held objects in enumObjects. Operations on the extension
 * interfaces fetch them through extension on each call. The sink is made lazily by
 * registerNotification and kept in sink_, and getFrameworkHandle builds the single process-wide
 * handle under a mutex.
 */
#include "sysapiwrap/framework/FrameworkHandle.h"

#include "sysapiwrap/framework/SysApiLibrary.h"
#include "sysapiwrap/framework/WideText.h"

#include <boost/thread/mutex.hpp>

#include <memory>

namespace sysapiwrap {

namespace {

// The source name carried by every exception raised in this file, alongside the line of the
// failing call.
constexpr const char* kSourceFile = "sysapiwrap/framework/FrameworkHandle";

// Raises a failed result of a framework call.
void check(HRESULT hr, std::int32_t line) {
    // FAILED treats only negative results as failures, so S_FALSE and other success codes pass
    // through to operations such as applyTags, control and refresh, which return them.
    if (FAILED(hr)) {
        throw HResultException(hr, kSourceFile, line, qverr::kComponent);
    }
}

// Expands __LINE__ where the macro is used, so the exception names the line of the framework call
// rather than a line inside check.
#define QV_CHECK(expression) check((expression), __LINE__)

// Steps an enumerator one item at a time to its end, handing every item's reference to `use`.
template <class Enumerator, class Item, class Use>
void forEachItem(Enumerator* enumerator, Use use) {
    // A call that succeeded but handed out no enumerator yields no items instead of a null
    // dereference.
    if (enumerator == nullptr) {
        return;
    }
    for (;;) {
        Item item{};
        ULONG fetched = 0;
        // Asks for one item per call; any result other than S_OK, or a count other than one, ends
        // the walk, so S_FALSE at the end of the list stops it.
        if (enumerator->Next(1, &item, &fetched) != S_OK || fetched != 1) {
            return;
        }
        // The callback receives the item's reference and is responsible for it; every caller here
        // wraps or frees it.
        use(item);
    }
}

// The items that answer the bag interface, as handles in enumeration order; the others are left
// out. Every item's own reference is released.
std::vector<PropertyBagHandle> bagsOf(IyzSysEnumUnknown* enumerator) {
    std::vector<PropertyBagHandle> bags;
    forEachItem<IyzSysEnumUnknown, IUnknown*>(enumerator, [&](IUnknown* item) {
        // Adopts the enumerator's reference first, so it is released on every path, including null
        // items and items without the bag interface.
        QVComPtr<IUnknown> held(item);
        if (item == nullptr) {
            return;
        }
        QVComPtr<IyzSysPropertyBag4> bag;
        // Items whose QueryInterface fails are dropped without error, so three enumerated items of
        // which one is not a bag give a vector of two.
        if (SUCCEEDED(item->QueryInterface(IID_IyzSysPropertyBag4, reinterpret_cast<void**>(bag.out()))) && bag) {
            bags.emplace_back(bag.get());
        }
    });
    return bags;
}

// A handle on a bag a framework call handed out, asked for the bag interface first; a bag
// without it raises UnexpectedException.
PropertyBagHandle handleOn(IyzSysPropertyBag4* handedOut) {
    // Takes over the reference the framework call handed out, so it is released when this function
    // returns, whatever QueryInterface answers.
    QVComPtr<IyzSysPropertyBag4> fresh(handedOut);
    QVComPtr<IyzSysPropertyBag4> bag;
    if (fresh) {
        fresh->QueryInterface(IID_IyzSysPropertyBag4, reinterpret_cast<void**>(bag.out()));
    }
    return PropertyBagHandle(bag.get());
}

}  // namespace

template <class Accessor>
FrameworkHandle<Accessor>::FrameworkHandle(const std::string& experts) {
    // The list is converted once and must outlive the instantiation call, which reads its UTF-16
    // buffer.
    const std::u16string list = toWide(experts);
    // The result is checked before the pointer, so a failure reports the framework's own code and
    // only a success with no framework reaches E_UNEXPECTED.
    QV_CHECK(instantiateFramework(list.c_str(), framework_.out()));
    if (!framework_) {
        throw UnexpectedException(E_UNEXPECTED, kSourceFile, __LINE__, qverr::kComponent);
    }
}

template <class Accessor>
FrameworkHandle<Accessor>::~FrameworkHandle() {
    sink_.reset();
    framework_.reset();
}

template <class Accessor>
template <class I>
QVComPtr<I> FrameworkHandle<Accessor>::extension(const IID& iid, std::int32_t line) {
    QVComPtr<I> result;
    // Both a failed QueryInterface and a success with a null pointer raise, tagged with the
    // caller's line, so callers never dereference a null extension.
    check(framework_->QueryInterface(iid, reinterpret_cast<void**>(result.out())), line);
    if (!result) {
        check(E_NOINTERFACE, line);
    }
    return result;
}

template <class Accessor>
PropertyBagHandle FrameworkHandle<Accessor>::createPropertyBag() {
    IyzSysPropertyBag4* bag = nullptr;
    // The raw reference goes straight to handleOn, which releases it after taking its own bag
    // reference.
    QV_CHECK(framework_->CreatePropertyBag(&bag));
    return handleOn(bag);
}

template <class Accessor>
std::vector<PropertyBagHandle> FrameworkHandle<Accessor>::enumPropertyBags(const std::string& name) {
    const std::u16string wide = toWide(name);
    QVComPtr<IyzSysEnumUnknown> items;
    QV_CHECK(framework_->EnumItems(wide.c_str(), items.out()));
    return bagsOf(items.get());
}

template <class Accessor>
std::vector<PropertyBagHandle> FrameworkHandle<Accessor>::findPropertyBags(const std::string& filter, ULONG mode,
                                                                           const PropertyBagHandle& criteria) {
    const std::u16string wide = toWide(filter);
    QVComPtr<IyzSysEnumUnknown> items;
    // When nothing matches, a null or empty enumerator gives an empty vector, not an exception.
    QV_CHECK(framework_->FindPropertyBags(wide.c_str(), mode, criteria.get(), items.out()));
    return bagsOf(items.get());
}

template <class Accessor>
std::vector<std::string> FrameworkHandle<Accessor>::enumNames(const std::string& name) {
    const std::u16string wide = toWide(name);
    QVComPtr<IyzSysEnumString> texts;
    QV_CHECK(framework_->EnumNames(wide.c_str(), texts.out()));
    std::vector<std::string> names;
    // Each BSTR is adopted by a BstrOut so it is freed once converted; names keep enumeration
    // order.
    forEachItem<IyzSysEnumString, BSTR>(texts.get(), [&](BSTR text) {
        BstrOut held;
        *held.out() = text;
        names.push_back(held.utf8());
    });
    return names;
}

template <class Accessor>
PropertyBagHandle FrameworkHandle<Accessor>::getPropertyBag(const std::string& name) {
    const std::u16string wide = toWide(name);
    IyzSysPropertyBag4* bag = nullptr;
    QV_CHECK(framework_->GetPropertyBag(wide.c_str(), &bag));
    return handleOn(bag);
}

template <class Accessor>
std::vector<QVComPtr<IUnknown>> FrameworkHandle<Accessor>::enumObjects(const std::string& name) {
    const std::u16string wide = toWide(name);
    QVComPtr<IyzSysEnumUnknown> items;
    QV_CHECK(framework_->EnumObjects(wide.c_str(), items.out()));
    std::vector<QVComPtr<IUnknown>> objects;
    forEachItem<IyzSysEnumUnknown, IUnknown*>(items.get(), [&](IUnknown* item) {
        // Unlike bagsOf, every item is kept as it comes, null ones included, with no interface
        // query.
        QVComPtr<IUnknown> held(item);
        objects.push_back(std::move(held));
    });
    return objects;
}

template <class Accessor>
void FrameworkHandle<Accessor>::registerNotification(const std::string& name, ULONG64 context) {
    const std::u16string wide = toWide(name);
    // One sink serves every registered name; only the first registration creates it.
    if (!sink_) {
        try {
            sink_.reset(CQVComObject<CyzNotificationHandler>::create());
        } catch (long hr) {
            QV_CHECK(static_cast<HRESULT>(hr));
        }
    }
    // The context is passed through untouched; Notify later reads it back as a
    // NotificationCallback pointer.
    QV_CHECK(framework_->RegisterNotification(wide.c_str(), sink_.get(), context));
}

template <class Accessor>
void FrameworkHandle<Accessor>::unregisterNotification(const std::string& name) {
    const std::u16string wide = toWide(name);
    // A null sink with context 0 withdraws the registration; the framework's result is dropped, so
    // this call raises no framework failure.
    framework_->RegisterNotification(wide.c_str(), nullptr, 0);
}

template <class Accessor>
HRESULT FrameworkHandle<Accessor>::applyTags(const PropertyBagHandle& bag, const std::vector<ULONG>& tags, bool flag) {
    // Checked before the call, so the framework never receives a zero count with the data pointer
    // of an empty vector.
    if (tags.empty()) {
        throw InvalidArgException(E_INVALIDARG, kSourceFile, __LINE__, qverr::kComponent);
    }
    // The count is the vector size, so three tags pass 3 and the address of the first.
    const HRESULT hr = framework_->ApplyTags(bag.get(), static_cast<ULONG>(tags.size()), tags.data(), flag ? TRUE : FALSE);
    QV_CHECK(hr);
    // Returned so callers can tell S_OK from other success codes such as S_FALSE.
    return hr;
}

template <class Accessor>
void FrameworkHandle<Accessor>::setOption(const std::string& name, ULONG value) {
    const std::u16string wide = toWide(name);
    QV_CHECK(framework_->SetOption(wide.c_str(), value));
}

template <class Accessor>
HRESULT FrameworkHandle<Accessor>::control(ULONG_PTR first, ULONG_PTR second, ULONG_PTR third) {
    const HRESULT hr = framework_->Control(first, second, third);
    QV_CHECK(hr);
    return hr;
}

template <class Accessor>
void FrameworkHandle<Accessor>::queryItem(const std::string& name, const std::string& secondName, ULONG value,
                                          bool& flag, std::string& first, std::string& second) {
    const std::u16string wide = toWide(name);
    const std::u16string wide2 = toWide(secondName);
    BOOL answer = FALSE;
    BstrOut text1;
    BstrOut text2;
    QV_CHECK(framework_->QueryItem(wide.c_str(), wide2.c_str(), value, &answer, text1.out(), text2.out()));
    // Any nonzero BOOL counts as true, not only TRUE.
    flag = answer != FALSE;
    first = text1.utf8();
    second = text2.utf8();
}

template <class Accessor>
void FrameworkHandle<Accessor>::checkPropertyBag(const PropertyBagHandle& bag, bool flag, bool& result,
                                                 std::string& text) {
    BOOL answer = FALSE;
    BstrOut out;
    const HRESULT hr = framework_->CheckPropertyBag(bag.get(), flag ? TRUE : FALSE, &answer, out.out());
    // The outputs are set before the check, so a caller catching the exception still has the flag
    // and text the framework wrote.
    result = answer != FALSE;
    text = out.utf8();
    QV_CHECK(hr);
}

template <class Accessor>
void FrameworkHandle<Accessor>::renameItem(const std::string& name, const std::string& secondName,
                                           const std::string& thirdName) {
    const std::u16string wide = toWide(name);
    const std::u16string wide2 = toWide(secondName);
    const std::u16string wide3 = toWide(thirdName);
    QV_CHECK(framework_->RenameItem(wide.c_str(), wide2.c_str(), wide3.c_str()));
}

template <class Accessor>
std::string FrameworkHandle<Accessor>::describePropertyBag(IyzSysPropertyBag4* bag, ULONG value) {
    // Adopts the caller's reference, released on return or throw, so the caller must not release
    // it too.
    QVComPtr<IyzSysPropertyBag4> taken(bag);
    BstrOut out;
    QV_CHECK(framework_->DescribePropertyBag(taken.get(), value, out.out()));
    return out.utf8();
}

template <class Accessor>
void FrameworkHandle<Accessor>::enableItem(const std::string& name, bool flag) {
    const std::u16string wide = toWide(name);
    QV_CHECK(framework_->EnableItem(wide.c_str(), flag ? TRUE : FALSE));
}

template <class Accessor>
std::string FrameworkHandle<Accessor>::describeItem(const std::string& name, bool flag, ULONG value) {
    const std::u16string wide = toWide(name);
    BstrOut out;
    QV_CHECK(framework_->DescribeItem(wide.c_str(), flag ? TRUE : FALSE, value, out.out()));
    return out.utf8();
}

template <class Accessor>
void FrameworkHandle<Accessor>::attachItem(const std::string& name, const std::string& secondName, bool flag,
                                           const std::string& thirdName, IUnknown* object) {
    const std::u16string wide = toWide(name);
    const std::u16string wide2 = toWide(secondName);
    const std::u16string wide3 = toWide(thirdName);
    QV_CHECK(framework_->AttachItem(wide.c_str(), wide2.c_str(), flag ? TRUE : FALSE, wide3.c_str(), object));
}

template <class Accessor>
void FrameworkHandle<Accessor>::linkItem(const std::string& name, const std::string& secondName, bool flag,
                                         const std::string& thirdName) {
    const std::u16string wide = toWide(name);
    const std::u16string wide2 = toWide(secondName);
    const std::u16string wide3 = toWide(thirdName);
    QV_CHECK(framework_->LinkItem(wide.c_str(), wide2.c_str(), flag ? TRUE : FALSE, wide3.c_str()));
}

template <class Accessor>
void FrameworkHandle<Accessor>::unlinkItem(const std::string& name, const std::string& secondName) {
    const std::u16string wide = toWide(name);
    const std::u16string wide2 = toWide(secondName);
    QV_CHECK(framework_->UnlinkItem(wide.c_str(), wide2.c_str()));
}

template <class Accessor>
void FrameworkHandle<Accessor>::queryValue(const std::string& name, ULONG64 value, std::int32_t& number,
                                           std::string& text) {
    const std::u16string wide = toWide(name);
    LONG answer = 0;
    BstrOut out;
    const HRESULT hr = framework_->QueryValue(wide.c_str(), value, &answer, out.out());
    // LONG is copied into the int32_t before the check, for the same reason as the text.
    number = answer;
    text = out.utf8();
    QV_CHECK(hr);
}

template <class Accessor>
HRESULT FrameworkHandle<Accessor>::refresh(bool flag) {
    const HRESULT hr = framework_->Refresh(flag ? TRUE : FALSE);
    QV_CHECK(hr);
    return hr;
}

template <class Accessor>
void FrameworkHandle<Accessor>::validatePropertyBag(const PropertyBagHandle& bag, bool first, bool second,
                                                    bool& result, std::string& text) {
    // The extension is queried afresh on every call and released when ext leaves scope.
    QVComPtr<ISysFramework2> ext = extension<ISysFramework2>(IID_ISysFramework2, __LINE__);
    BOOL answer = FALSE;
    BstrOut out;
    const HRESULT hr = ext->ValidatePropertyBag(bag.get(), first ? TRUE : FALSE, second ? TRUE : FALSE, &answer, out.out());
    result = answer != FALSE;
    text = out.utf8();
    QV_CHECK(hr);
}

template <class Accessor>
PropertyBagHandle FrameworkHandle<Accessor>::createItem(const std::string& name, const PropertyBagHandle& bag,
                                                        bool fresh, std::string& text) {
    const std::u16string wide = toWide(name);
    QVComPtr<ISysFramework2> ext = extension<ISysFramework2>(IID_ISysFramework2, __LINE__);
    BstrOut out;
    QVComPtr<IyzSysPropertyBag4> created;
    // The call can hand out a bag even when fresh is set; created then releases it on return and a
    // new empty bag is returned instead.
    const HRESULT hr = ext->CreateItem(wide.c_str(), bag.get(), fresh ? TRUE : FALSE, out.out(), created.out());
    text = out.utf8();
    QV_CHECK(hr);
    if (fresh) {
        return createPropertyBag();
    }
    // detach passes the one reference to handleOn, which releases it after querying the bag
    // interface.
    return handleOn(created.detach());
}

template <class Accessor>
void FrameworkHandle<Accessor>::queryItemState(const std::string& name, ULONG value, bool& flag, std::string& text) {
    const std::u16string wide = toWide(name);
    QVComPtr<ISysFramework2> ext = extension<ISysFramework2>(IID_ISysFramework2, __LINE__);
    BOOL answer = FALSE;
    BstrOut out;
    const HRESULT hr = ext->QueryItemState(wide.c_str(), value, &answer, out.out());
    flag = answer != FALSE;
    text = out.utf8();
    QV_CHECK(hr);
}

template <class Accessor>
std::vector<PropertyBagHandle> FrameworkHandle<Accessor>::enumChildBags(const std::string& name) {
    const std::u16string wide = toWide(name);
    // This operation uses a separate extension interface, so a framework that answers
    // ISysFramework2 can still fail here.
    QVComPtr<ISysFramework3> ext = extension<ISysFramework3>(IID_ISysFramework3, __LINE__);
    QVComPtr<IyzSysEnumUnknown> items;
    QV_CHECK(ext->EnumChildBags(wide.c_str(), items.out()));
    return bagsOf(items.get());
}

template <class Accessor>
void FrameworkHandle<Accessor>::getItemText(const std::string& name, ULONG value, std::string& text) {
    const std::u16string wide = toWide(name);
    // Queried like the others; the text output is filled before the result is checked.
    QVComPtr<ISysFrameworkText> ext = extension<ISysFrameworkText>(IID_ISysFrameworkText, __LINE__);
    BstrOut out;
    const HRESULT hr = ext->GetItemText(wide.c_str(), value, out.out());
    text = out.utf8();
    QV_CHECK(hr);
}

// Matches the extern template in the header, so the member definitions are compiled only in this
// file.
template class FrameworkHandle<DefaultPropertyBagAccessor>;

// --- The notification sink -------------------------------------------------------------------

const QVInterfaceMapEntry<CyzNotificationHandler>* CyzNotificationHandler::interfaceMap() {
    // A function-local static, built once on first use; the list ends with the map terminator.
    static const QVInterfaceMapEntry<CyzNotificationHandler> map[] = {
        QV_COM_INTERFACE_ENTRY(CyzNotificationHandler, IyzSysNotificationHandler, IID_IyzSysNotificationHandler),
        QV_COM_INTERFACE_MAP_END(CyzNotificationHandler),
    };
    return map;
}

HRESULT CyzNotificationHandler::Notify(ULONG64 context, ULONG event, IyzSysEnumString* names) {
    // Returned before the names are read, so with no context the enumerator is left untouched.
    if (context == 0) {
        return S_FALSE;
    }
    if (names == nullptr) {
        return E_POINTER;
    }
    try {
        std::vector<std::string> texts;
        // All names are read and freed before the callback runs, so it receives the complete list
        // in order.
        forEachItem<IyzSysEnumString, BSTR>(names, [&](BSTR text) {
            BstrOut held;
            *held.out() = text;
            texts.push_back(held.utf8());
        });
        // The context must be the address of a NotificationCallback that is still alive; its
        // notify runs on the framework's calling thread.
        reinterpret_cast<NotificationCallback*>(static_cast<std::uintptr_t>(context))->notify(event, texts);
        return S_OK;
    } catch (const HResultException& e) {
        return e.code();
    } catch (...) {
        return E_FAIL;
    }
}

// --- The process-wide handle -----------------------------------------------------------------

DefaultFramework& getFrameworkHandle() {
    // The mutex serialises first use, so two threads calling at once cannot each construct a
    // handle.
    static boost::mutex lock;
    static DefaultFramework* handle = nullptr;  // never destroyed
    boost::mutex::scoped_lock hold(lock);
    if (handle == nullptr) {
        // If the constructor throws, handle stays null and the lock is released during unwinding,
        // so the next call tries again.
        handle = new DefaultFrameworkHandle(kSessionExperts);
    }
    return *handle;
}

}  // namespace sysapiwrap
