// The per-request privilege guard of the session server, and the session form through which the
// owner revokes control.
//
// A request handler holds the driver session's lock, then builds the guard from a copy of the
// calling client's record: level 0 is refused, level 1 only for methods that read; the calls of
// level-1 and level-2 clients are recorded as active on the handler's thread in the server table
// until the guard ends; a call of a level-3 client (or any higher value) lowers the session's
// level-2 clients to 1 unless the same client already has a call active on this thread. The
// guard must end on the thread that built it.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"

namespace nQVKRRemote100 {

class PrivilegeManagerInterface {
public:
    virtual ~PrivilegeManagerInterface() = default;
    virtual bool revokeControl() = 0;
};

class PrivilegeManager : public PrivilegeManagerInterface {
public:
    // The request guard. Throws 0xBFFA4003 ("notEnoughPrivilegeError") for level 0, or level 1
    // when `needsControl`; then throws an error that `status` already holds ("status.code"),
    // recording nothing.
    PrivilegeManager(const ClientRecord& record, bool needsControl, qverr::Status& status);
    // The session form: the session's first active client, nothing checked or recorded.
    explicit PrivilegeManager(ViSession session);
    // The request guard removes the active call it recorded; it throws nothing.
    ~PrivilegeManager() override;
    PrivilegeManager(const PrivilegeManager&) = delete;
    PrivilegeManager& operator=(const PrivilegeManager&) = delete;

    // False, changing nothing, inside the call of this guard's client on this thread; otherwise
    // the registrar lowers the session's level-2 clients to 1 and tells whether it lowered any.
    bool revokeControl() override;

private:
    ClientRecord record_;
    bool tracksCall_;
};

}  // namespace nQVKRRemote100
