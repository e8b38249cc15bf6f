// Prepares the platform root named by QVPLATFORM_ROOT for the demo: the stand-ins of the IVI
// engine, the simulated driver and the system-configuration service in its system folder, the
// error-explanation files in the shared folder with the registry value that names it, and one
// two-channel device "SimDev1" that is not started out of process.
//
//   demo_setup          prepares the root
//   demo_setup --help   says what it does and which root it would prepare, and prepares nothing
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/win32/layer/root.h"
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/win32.h"

namespace fs = std::filesystem;

namespace {

// Without touching the root (the platform layer would create it): the folder it chooses.
void usage(std::ostream& out) {
    const char* root = std::getenv("QVPLATFORM_ROOT");
    const bool set = root != nullptr && *root != '\0';
    out << "usage: demo_setup [--help]\n"
           "Prepares a platform root, the folder that stands for one machine, for the demo: the stand-ins\n"
           "of the IVI engine, the simulated instrument driver and the system configuration in its system\n"
           "folder (Windows/System32), the error texts and the registry value naming their folder, and the\n"
           "device SimDev1 (two channels) in the system configuration.\n"
           "Platform root: "
        << (set ? root : "/tmp/qvplatform") << (set ? " (QVPLATFORM_ROOT)" : " (QVPLATFORM_ROOT is not set)") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        usage(std::cout);
        return 0;
    }
    if (argc != 1) {
        usage(std::cerr);
        return 2;
    }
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
