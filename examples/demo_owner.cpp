// The owner of the demo: opens the simulated driver (the module qvtavrel_64.dll of the root, the
// same one the library binds) on the channels "0,1" of "SimDev1" and serves the session with
// qvTavrelRemote_AllocateServer until its standard input ends.
#include <unistd.h>

#include <iostream>
#include <string>

#include "include/qvtavrelRemote.h"
#include "platform/win32/testing/driver_module.h"

int main() {
    const std::string who = "[owner    pid " + std::to_string(getpid()) + "] ";
    const qvplatform::testing::DriverSessionFunctions driver = qvplatform::testing::loadDriverSessionFunctions();
    if (!driver.loaded()) {
        std::cout << who << "cannot load the driver qvtavrel_64.dll" << std::endl;
        return 1;
    }
    ViSession vi = 0;
    ViStatus r = driver.init("SimDev1", "0,1", 0, "", &vi);
    std::cout << who << "opened the simulated driver on SimDev1 channels 0,1: " << r << std::endl;
    if (r == 0) {
        r = qvTavrelRemote_AllocateServer("SimDev1", vi);
        std::cout << who << "serving it (qvTavrelRemote_AllocateServer): " << r << std::endl;
    }
    if (r != 0) {
        return 1;
    }
    std::cout << who << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::cout << who << "stopping (qvTavrelRemote_FreeServer): " << qvTavrelRemote_FreeServer(vi) << std::endl;
    driver.close(vi);
    return 0;
}
