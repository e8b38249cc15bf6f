// Creates and destroys the session form of the privilege manager, through which the owner of a
// driver session revokes control from its clients.
#pragma once

#include "krivi/iviwrapper/ivi.h"
#include "qvKRRemoteCommon/thrifting/server/PrivilegeManager.h"

namespace nQVKRRemote100 {

class ObjectFactoryInterface {
public:
    virtual ~ObjectFactoryInterface() = default;
    virtual PrivilegeManagerInterface* createPrivilegeManager(ViSession session) = 0;
    virtual void destroyPrivilegeManager(PrivilegeManagerInterface* manager) = 0;
};

class ObjectFactory : public ObjectFactoryInterface {
public:
    // The process's factory, created on first use.
    static ObjectFactory& instance();

    // A new session-form privilege manager for `session`; the caller gives it back through
    // destroyPrivilegeManager.
    PrivilegeManagerInterface* createPrivilegeManager(ViSession session) override;
    // Deletes it; nothing for null.
    void destroyPrivilegeManager(PrivilegeManagerInterface* manager) override;
};

}  // namespace nQVKRRemote100
