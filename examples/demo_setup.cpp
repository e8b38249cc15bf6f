// Prepares the platform root named by QVPLATFORM_ROOT for the demo: the stand-ins of the IVI
// engine, the simulated driver and the system-configuration service in its system folder, the
// error-explanation files in the shared folder with the registry value that names it, and one
// two-channel device "SimDev1" that is not started out of process.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/win32/layer/root.h"
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/win32.h"

namespace fs = std::filesystem;

int main() {
    try {
        const std::string system = qvplatform::systemDir();
        qvplatform::makeDirectories(system);
        for (const char* name : {"qvivi", "qvtavrel_64", "qvsysapi"}) {
            fs::copy_file(fs::path(QV_STANDIN_DIR) / ("lib" + std::string(name) + ".so"),
                          fs::path(system) / ("lib" + std::string(name) + ".so"), fs::copy_options::overwrite_existing);
        }
        const std::string shared = "\\Quorvane\\Shared";
        qvplatform::testing::setRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Common\\Installer",
                                               "QVSHAREDDIR", shared);
        const std::string errors = qvplatform::hostPath(shared + "\\errors");
        qvplatform::makeDirectories(errors);
        fs::copy(fs::path(QV_SOURCE_DIR) / "platform" / "standins" / "errors", errors,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const std::string devices = qvplatform::hostPath("\\ProgramData\\Quorvane\\SysConfig");
        qvplatform::makeDirectories(devices);
        std::ofstream(devices + "/devices.txt") << "device\n"
                                                   "name SimDev1\n"
                                                   "uint32 0x1005000 0x7A12\n"
                                                   "bool 0x10001000 0\n"
                                                   "uint32 0x10002000 0\n"
                                                   "bool 0x10003000 0\n";
    } catch (const std::exception& e) {
        std::cerr << "demo_setup: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
