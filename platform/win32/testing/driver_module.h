// For the programs of the system that play an owning application (the session manager's host,
// the test helpers that serve the driver): the simulated driver's own session functions, found in
// the module qvtavrel_64.dll of the root, the same module the library binds. (The demo's owner, a
// plain C program, loads that module itself.)
#pragma once

#include <cstdint>

#include "platform/win32/win32.h"

namespace qvplatform::testing {

struct DriverSessionFunctions {
    using Init = std::int32_t (*)(const char* resourceName, const char* channels, std::uint16_t reset,
                                  const char* optionString, std::uint32_t* vi);
    using Close = std::int32_t (*)(std::uint32_t vi);
    Init init = nullptr;    // qvTavrel_InitializeWithChannels
    Close close = nullptr;  // qvTavrel_close
    bool loaded() const { return init != nullptr && close != nullptr; }
};

// Loads the driver (kept loaded for the process's life); the functions are null when it cannot.
inline DriverSessionFunctions loadDriverSessionFunctions() {
    DriverSessionFunctions functions;
    HMODULE driver = LoadLibraryA("qvtavrel_64.dll");
    if (driver != nullptr) {
        functions.init = reinterpret_cast<DriverSessionFunctions::Init>(
            GetProcAddress(driver, "qvTavrel_InitializeWithChannels"));
        functions.close = reinterpret_cast<DriverSessionFunctions::Close>(GetProcAddress(driver, "qvTavrel_close"));
    }
    return functions;
}

}  // namespace qvplatform::testing
