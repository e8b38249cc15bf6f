// The notification sink handed to the framework: delivers the names of a notification to the
// NotificationCallback registered as its context.
#pragma once

#include "sysapiwrap/framework/Framework.h"
#include "sysapiwrap/propbag/QVComObject.h"
#include "sysapiwrap/qvsysapi.h"

namespace sysapiwrap {

class CyzNotificationHandler : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IyzSysNotificationHandler {
public:
    static const QVInterfaceMapEntry<CyzNotificationHandler>* interfaceMap();

    // No context: S_FALSE, the enumerator untouched. No enumerator: E_POINTER. Otherwise the
    // names are read (each BSTR freed), the context's callback is called, and S_OK returned; an
    // HResultException on the way returns its code, any other exception E_FAIL.
    HRESULT Notify(ULONG64 context, ULONG event, IyzSysEnumString* names) override;

protected:
    CyzNotificationHandler() = default;
    virtual ~CyzNotificationHandler() = default;
};

}  // namespace sysapiwrap
