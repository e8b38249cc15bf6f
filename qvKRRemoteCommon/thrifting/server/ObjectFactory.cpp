/*
 * Creates session-form privilege managers with new and deletes them through the interface, whose
 * virtual destructor runs PrivilegeManager's own.
 */
#include "qvKRRemoteCommon/thrifting/server/ObjectFactory.h"

namespace nQVKRRemote100 {

ObjectFactory& ObjectFactory::instance() {
    static ObjectFactory factory;
    return factory;
}

PrivilegeManagerInterface* ObjectFactory::createPrivilegeManager(ViSession session) {
    return new PrivilegeManager(session);
}

void ObjectFactory::destroyPrivilegeManager(PrivilegeManagerInterface* manager) {
    delete manager;
}

}  // namespace nQVKRRemote100
