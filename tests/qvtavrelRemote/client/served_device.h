// The device the client tests open: the simulated driver, the error texts, the system API and a
// two-channel "SimDev1" in the system configuration (not started out of process).
#pragma once

#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/sysconfig.h"

namespace qvtest {

// "SimDev1" in the system configuration, and the system API that reads it.
inline void installServedDeviceEntry() {
    installSysApi();
    writeSysDevices({{{"SimDev1"},
                      {"int32 0x1024000 1", "guid 0x1022000 {8A3C5D21-4F6B-4E1A-9C2D-3B4A5E6F7081}",
                       "uint32 0x1005000 0x7A12", "bool 0x10001000 0", "uint32 0x10002000 0", "bool 0x10003000 0"}}});
}

inline void installServedDevice() {
    installDriver();
    installErrorFiles();
    installServedDeviceEntry();
}

}  // namespace qvtest
