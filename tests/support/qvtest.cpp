#include "tests/support/qvtest.h"

#include "platform/win32/layer/root.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace qvtest {

std::string root() {
    const char* r = std::getenv("QVPLATFORM_ROOT");
    return r != nullptr ? r : qvplatform::rootDir();
}

void installStandin(const std::string& name, const std::string& installedAs) {
    const std::string from = std::string(QV_STANDIN_DIR) + "/lib" + name + ".so";
    const std::string folder = qvplatform::systemDir();
    qvplatform::makeDirectories(folder);
    const std::string to = folder + "/lib" + (installedAs.empty() ? name : installedAs) + ".so";
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        throw std::runtime_error("stand-in not built: " + from);
    }
    // Written beside its place and renamed into it, so a process loading the library at the same
    // time maps either the old file or the whole new one, never a half-written one.
    const std::string partial = to + ".partial" + std::to_string(::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) {
            throw std::runtime_error("cannot install stand-in into " + to);
        }
    }
    if (std::rename(partial.c_str(), to.c_str()) != 0) {
        throw std::runtime_error("cannot install stand-in into " + to);
    }
}

std::string helperPath(const std::string& name) {
    return std::string(QV_TEST_HELPER_DIR) + "/" + name;
}

void writeFile(const std::string& hostPath, const std::string& bytes) {
    const size_t slash = hostPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        qvplatform::makeDirectories(hostPath.substr(0, slash));
    }
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + hostPath);
    }
}

std::string readFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string uniqueName(const std::string& stem) {
    static int counter = 0;
    return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

ScopedTimeZone::ScopedTimeZone() {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) {
        saved_ = tz;
    }
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadTz_) {
        ::setenv("TZ", saved_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

void ScopedTimeZone::set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace qvtest
