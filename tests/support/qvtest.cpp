#include "tests/support/qvtest.h"

#include "platform/win32/layer/root.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace qvtest {

std::string root() {
    // The environment wins, so helper processes that inherit it resolve the same root as the test.
    const char* r = std::getenv("QVPLATFORM_ROOT");
    return r != nullptr ? r : qvplatform::rootDir();
}

void installFile(const std::string& from, const std::string& to) {
    const size_t slash = to.rfind('/');
    // slash > 0 skips a target directly under "/", where there is no folder to create.
    if (slash != std::string::npos && slash > 0) {
        qvplatform::makeDirectories(to.substr(0, slash));
    }
    // The pid keeps the temporary names of concurrent processes apart, and the atomic counter
    // keeps those of threads apart. Example: "x.so.partial4242_0".
    static std::atomic<int> counter{0};
    const std::string partial =
        to + ".partial" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
    std::error_code error;
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) {
        // rename replaces the target in one step. Writing in place could fail on a file being
        // executed and could expose a half-written file.
        std::filesystem::rename(partial, to, error);
    }
    if (error) {
        // Removes the leftover temporary file before reporting a failed copy or rename.
        std::filesystem::remove(partial);
        throw std::runtime_error("cannot install " + from + " as " + to + ": " + error.message());
    }
}

void installStandin(const std::string& name, const std::string& installedAs) {
    // An empty installedAs keeps the name: installStandin("qvsysapi") copies libqvsysapi.so to
    // <system>/libqvsysapi.so.
    installFile(std::string(QV_STANDIN_DIR) + "/lib" + name + ".so",
                qvplatform::systemDir() + "/lib" + (installedAs.empty() ? name : installedAs) + ".so");
}

void installStandinExecutable(const std::string& name, const std::string& installedAs) {
    installFile(std::string(QV_STANDIN_DIR) + "/" + name,
                qvplatform::systemDir() + "/" + (installedAs.empty() ? name : installedAs));
}

std::string helperPath(const std::string& name) {
    // A leading '/' marks an absolute path, such as an executable installed into the root.
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    return std::string(QV_TEST_HELPER_DIR) + "/" + name;
}

void writeFile(const std::string& hostPath, const std::string& bytes) {
    const size_t slash = hostPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        qvplatform::makeDirectories(hostPath.substr(0, slash));
    }
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The check follows the write, so it catches both a failed open and a failed write.
    if (!out) {
        throw std::runtime_error("cannot write " + hostPath);
    }
}

std::string readFile(const std::string& hostPath) {
    // A file that does not exist leaves the stream failed, and the result is then empty.
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string uniqueName(const std::string& stem) {
    // Not atomic, unlike installFile's counter. Example: "pipe" gives "pipe_4242_1", then
    // "pipe_4242_2".
    static int counter = 0;
    return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

ScopedTimeZone::ScopedTimeZone() {
    // Takes the zone in force when the object is constructed, telling apart an unset TZ and an
    // empty one.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) {
        saved_ = tz;
    }
}

ScopedTimeZone::~ScopedTimeZone() {
    // Restores either the saved value or the unset state, then tzset so that local-time calls see
    // the restored zone.
    if (hadTz_) {
        ::setenv("TZ", saved_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// tzset follows setenv, because the C library reads TZ only when tzset runs.
void ScopedTimeZone::set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace qvtest
