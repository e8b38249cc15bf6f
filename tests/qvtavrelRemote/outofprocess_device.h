// The device that the session manager opens out of process: the simulated driver, the error
// texts, the system API, the session manager's stand-in with its host executable, and a
// two-channel "OopDev" in the system configuration, flagged to be started out of process.
#pragma once

#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

namespace qvtest {

inline void installOutOfProcessDevice() {
    installDriver();
    installErrorFiles();
    installSysApi();
    installStandin("qvKRSessionMgrAPI");
    installStandinExecutable("qvKRSessionHost");
    // Found by the device finder too, so that an open that is not simulated is recorded in the
    // session table.
    writeSysDevices({{{"OopDev"},
                      {"int32 0x1024000 1", "guid 0x1022000 {5B2E7C10-3D4F-4A6B-8C9D-0E1F2A3B4C5D}",
                       "uint32 0x1005000 0x7A12", "bool 0x10001000 1", "uint32 0x10002000 1", "bool 0x10003000 1"}}});
}

}  // namespace qvtest
