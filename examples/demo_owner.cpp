// The owner of the demo: opens the simulated driver (the module qvtavrel_64.dll of the root, the
// same one the library binds) on the channels "0,1" of "SimDev1" and serves the session with
// qvTavrelRemote_AllocateServer until its standard input ends.
#include <unistd.h>

#include <iostream>
#include <string>

#include "include/qvtavrelRemote.h"
#include "platform/win32/win32.h"

int main() {
    const std::string who = "[owner    pid " + std::to_string(getpid()) + "] ";
    HMODULE driver = LoadLibraryA("qvtavrel_64.dll");
    using Init = ViStatus (*)(ViConstString, ViConstString, ViBoolean, ViConstString, ViSession*);
    using Close = ViStatus (*)(ViSession);
    auto init = driver != nullptr ? reinterpret_cast<Init>(GetProcAddress(driver, "qvTavrel_InitializeWithChannels"))
                                  : nullptr;
    auto close = driver != nullptr ? reinterpret_cast<Close>(GetProcAddress(driver, "qvTavrel_close")) : nullptr;
    if (init == nullptr || close == nullptr) {
        std::cout << who << "cannot load the driver qvtavrel_64.dll" << std::endl;
        return 1;
    }
    ViSession vi = 0;
    ViStatus r = init("SimDev1", "0,1", 0, "", &vi);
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
    close(vi);
    return 0;
}
