// The host process of the session-manager stand-in: opens the simulated driver (the module
// qvtavrel_64.dll of the root, the one the library binds) with the resource name, channels and
// option string it is given, serves the session with qvTavrelRemote_AllocateServer and writes
// "ready" (or "fail <code>"). When its standard input ends (released, or its starter ended) it
// frees the server, closes the session and exits.
#include <iostream>
#include <string>

#include "include/qvtavrelRemote.h"
#include "platform/win32/testing/driver_module.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cout << "fail -1" << std::endl;
        return 2;
    }
    const qvplatform::testing::DriverSessionFunctions driver = qvplatform::testing::loadDriverSessionFunctions();
    if (!driver.loaded()) {
        std::cout << "fail -1074118656" << std::endl;
        return 1;
    }
    ViSession vi = 0;
    ViStatus r = driver.init(argv[1], argv[2], 1, argv[3], &vi);
    if (r == 0) {
        r = qvTavrelRemote_AllocateServer(argv[1], vi);
        if (r != 0) {
            driver.close(vi);
        }
    }
    if (r != 0) {
        std::cout << "fail " << r << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    qvTavrelRemote_FreeServer(vi);
    driver.close(vi);
    return 0;
}
