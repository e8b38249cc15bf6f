// The host process of the session-manager stand-in: opens the simulated driver (the module
// qvtavrel_64.dll of the root, the one the library binds) with the resource name, channels and
// option string it is given, serves the session with qvTavrelRemote_AllocateServer and writes
// "ready" (or "fail <code>"). Its last argument is the number of its descriptor of its lock file.
// When it is released or its starter ends or execs (host_lifetime.h) it frees the server, closes
// the session and exits 0; when its starter has let it go already as it starts, it opens nothing
// and exits 0 at once. Wrong arguments (or a watch that cannot begin): "fail -1", exit status 2.
#include <iostream>

#include "include/qvtavrelRemote.h"
#include "platform/standins/qvKRSessionMgrAPI/host_lifetime.h"
#include "platform/win32/testing/driver_module.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cout << "fail -1" << std::endl;
        return 2;
    }
    qvsessionhost::StarterWatch starter(argv[4]);
    if (starter.starterGone()) {
        return 0;
    }
    if (!starter.watching()) {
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
    starter.waitForTheEnd();
    qvTavrelRemote_FreeServer(vi);
    driver.close(vi);
    return 0;
}
