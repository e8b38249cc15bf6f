#include "qvkord/SysAPIFrameworkMgr.h"

#include "foundation/qvploma/Snippetry.h"
#include "foundation/qvtpl/BasicString.h"
#include "sysapiwrap/framework/SysApiLibrary.h"
#include "sysapiwrap/propbag/QVComObject.h"

#include <new>

namespace qvkord {

namespace {

constexpr const char* kSourceFile = "qvkord/SysAPIFrameworkMgr";
constexpr const char* kSoftwareFaultConstant = "qvplomaerr_softwareFaultPLOMAInternalUseOnly";

// Created when the library is loaded: the manager lock guards the manager's existence and its
// thread controller, the status lock the manager's status and framework. Order: manager lock,
// then status lock.
Snippetry::CqvCS g_managerLock;
Snippetry::CqvCS g_statusLock;
FrameworkInitThread* g_manager = nullptr;  // never destroyed

using Hold = Snippetry::CqvLockHold;

// A raising site of this file, under the name the file goes by in elaborations.
qverr::SourceLocation here(std::int32_t line) {
    return qverr::SourceLocation{kSourceFile, line, qverr::kComponent};
}

}  // namespace

FrameworkInitThread::~FrameworkInitThread() {
    releasePointer(framework_);
    delete controller_;
}

int FrameworkInitThread::run() {
    qverr::Status local;
    ISysFramework* framework = nullptr;
    const HRESULT hr = sysapiwrap::instantiateFramework(experts_, &framework);
    if (hr != S_OK) {
        qverr::raiseWithOrderedData(local, hr, "error", here(__LINE__));
    } else if (framework == nullptr) {
        qverr::raiseWithOrderedData(local, qverr::kSoftwareFault, kSoftwareFaultConstant, here(__LINE__));
    }
    {
        Hold hold(g_statusLock);
        status_.assignFrom(local);
        if (!status_.isError() && framework != nullptr) {
            framework->AddRef();
            releasePointer(framework_);
            framework_ = framework;
        }
    }
    releasePointer(framework);
    return 0;
}

void startSysAPIFramework(const WCHAR* experts, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    Hold hold(g_managerLock);
    if (g_manager != nullptr) {
        return;
    }
    auto* manager = new (std::nothrow) FrameworkInitThread(experts);
    auto* controller = new (std::nothrow) qvtavrelremote::nQVPLOMA000::tThreadController();
    if (manager == nullptr || controller == nullptr) {
        delete manager;
        delete controller;
        qverr::raiseWithOrderedData(status, qverr::kMemoryFull, "qvplomaerr_memoryFull", here(__LINE__));
        return;
    }
    g_manager = manager;
    g_manager->controller_ = controller;
    nQVPLOMAS100::tStatus started;
    g_manager->controller_->start(g_manager, started);
    if (started.isError()) {
        // The failure belongs to the manager: every fetch reports it.
        Hold statusHold(g_statusLock);
        qverr::raise(g_manager->status_, started.code, nullptr,
                     qverr::SourceLocation{started.file, started.line, started.component});
    }
}

ISysFramework* getSysAPIFramework(qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    Hold hold(g_managerLock);
    if (g_manager == nullptr) {
        qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, here(__LINE__));
        return nullptr;
    }
    if (g_manager->controller_ != nullptr) {
        if (g_manager->controller_->isStarted()) {
            g_manager->controller_->join();
        }
        delete g_manager->controller_;
        g_manager->controller_ = nullptr;
    }
    Hold statusHold(g_statusLock);
    if (g_manager->status_.isError()) {
        status.mergeFrom(g_manager->status_);
    }
    return g_manager->framework_;
}

namespace {

// A bool property of a search item; a flag that cannot be read counts as clear.
bool flagOf(IyzSysPropertyBag4* bag) {
    LONG value = 0;
    return SUCCEEDED(bag->GetBool(qvsysTags::kSecondary, &value)) && value != 0;
}

// Chooses the device's bag among the search's items. Returns S_OK with the answer (or none) in
// `held`, or 0x80040375.
HRESULT chooseBag(IyzSysEnumUnknown* items, QVComPtr<IyzSysPropertyBag4>& held) {
    int eligible = 0;
    for (;;) {
        IUnknown* item = nullptr;
        ULONG fetched = 0;
        if (items->Next(1, &item, &fetched) != S_OK || fetched != 1) {
            return S_OK;
        }
        // The service's search items are bags themselves: no interface is asked for.
        QVComPtr<IyzSysPropertyBag4> bag(reinterpret_cast<IyzSysPropertyBag4*>(item));
        if (!bag) {
            continue;
        }
        LONG present = 0;
        if (FAILED(bag->GetInt32(qvsysTags::kPresent, &present)) || present != 1) {
            continue;
        }
        ++eligible;
        if (!held) {
            held = std::move(bag);
        } else {
            if (flagOf(held.get())) {
                held.reset();
            }
            if (flagOf(bag.get())) {
                if (!held) {
                    return YZSYS_E_AMBIGUOUS;
                }
            } else {
                if (held) {
                    return YZSYS_E_AMBIGUOUS;
                }
                held = std::move(bag);
            }
        }
        if (eligible >= 3) {
            return YZSYS_E_AMBIGUOUS;
        }
    }
}

}  // namespace

void findDeviceBag(const WCHAR* name, IyzSysPropertyBag4** bag, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    if (name == nullptr || bag == nullptr) {
        qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, here(__LINE__));
        return;
    }
    ISysFramework* framework = getSysAPIFramework(status);
    if (framework == nullptr) {
        qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, here(__LINE__));
        return;
    }
    if (status.isError()) {
        return;
    }
    // "//" + host + "/" + the manager's expert list.
    qvtpl::WideString filter;
    filter.append(u"//", status);
    filter.append(kLoopbackHostName, status);
    filter.append(u"/", status);
    filter.append(g_manager->experts(), status);
    if (status.isError()) {
        return;
    }

    QVComPtr<IyzSysPropertyBag4> criteria;
    HRESULT hr = framework->CreatePropertyBag(criteria.out());
    QVComPtr<IyzSysPropertyBag4> found;
    if (SUCCEEDED(hr) && criteria) {
        criteria->SetString(qvsysTags::kUserAlias, name);
        criteria->SetString(qvsysTags::kResourceName, name);
        QVComPtr<IyzSysEnumUnknown> items;
        hr = framework->FindPropertyBags(filter.c_str(), 2, criteria.get(), items.out());
        if (hr == S_OK && items) {
            hr = chooseBag(items.get(), found);
        } else if (SUCCEEDED(hr)) {
            hr = S_OK;  // S_FALSE: nothing found, no error
        }
    } else if (SUCCEEDED(hr)) {
        hr = E_POINTER;  // a success that handed out no bag
    }
    if (FAILED(hr)) {
        qverr::raiseWithOrderedData(status, hr, "error", here(__LINE__));
        return;
    }
    *bag = found.detach();
}

}  // namespace qvkord
