// The served session of the owner helpers of the client tests.
#pragma once

#include "include/qvtavrelRemote.h"
#include "platform/win32/testing/driver_module.h"

#include <iostream>

namespace qvtest {

// Opens the simulated driver on the channels "0,1" of "SimDev1" with `driver` and serves that
// session: its handle, or 0 after saying why on standard output.
inline ViSession openAndServeSimDev1(const qvplatform::testing::DriverSessionFunctions& driver) {
    ViSession vi = 0;
    if (!driver.loaded() || driver.init("SimDev1", "0,1", 0, "", &vi) != 0) {
        std::cout << "cannot open the simulated driver" << std::endl;
        return 0;
    }
    const ViStatus served = qvTavrelRemote_AllocateServer("SimDev1", vi);
    if (served != 0) {
        std::cout << "cannot serve the session: " << served << std::endl;
        return 0;
    }
    return vi;
}

}  // namespace qvtest
