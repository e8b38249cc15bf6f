// An owner process of the client tests: opens the simulated driver on the channels given and
// publishes the session with qvTavrelRemote_AllocateServer, then answers one line per command.
//
//   driver_owner <resource name> <channels>    prints "ok" when serving, "err <code>" otherwise
//   stdin "free"                               qvTavrelRemote_FreeServer -> "ok <code>"
// End of input frees the server, closes the session and ends the process.
#include "include/qvtavrelRemote.h"
#include "platform/win32/win32.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cout << "err usage" << std::endl;
        return 2;
    }
    HMODULE driver = LoadLibraryA("qvtavrel_64.dll");
    using Init = ViStatus (*)(ViConstString, ViConstString, ViBoolean, ViConstString, ViSession*);
    using Close = ViStatus (*)(ViSession);
    auto init = driver != nullptr ? reinterpret_cast<Init>(GetProcAddress(driver, "qvTavrel_InitializeWithChannels"))
                                  : nullptr;
    auto close = driver != nullptr ? reinterpret_cast<Close>(GetProcAddress(driver, "qvTavrel_close")) : nullptr;
    if (init == nullptr || close == nullptr) {
        std::cout << "err no driver" << std::endl;
        return 1;
    }
    ViSession vi = 0;
    ViStatus r = init(argv[1], argv[2], 0, "", &vi);
    if (r == 0) {
        r = qvTavrelRemote_AllocateServer(argv[1], vi);
    }
    std::cout << (r == 0 ? std::string("ok") : "err " + std::to_string(r)) << std::endl;
    std::string line;
    bool freed = false;
    while (std::getline(std::cin, line)) {
        if (line == "free") {
            std::cout << "ok " << qvTavrelRemote_FreeServer(vi) << std::endl;
            freed = true;
        }
    }
    if (!freed) {
        qvTavrelRemote_FreeServer(vi);
    }
    close(vi);
    return 0;
}
