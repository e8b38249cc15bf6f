#include "platform/win32/layer/root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace qvplatform {

const char* const kSystemFolderWindowsPath = "\\Windows\\System32";
const char* const kCommonAppDataFolderWindowsPath = "\\ProgramData";

bool makeDirectories(const std::string& hostFolder) {
    std::string path;
    size_t pos = 0;
    while (pos <= hostFolder.size()) {
        size_t next = hostFolder.find('/', pos);
        if (next == std::string::npos) {
            next = hostFolder.size();
        }
        path = hostFolder.substr(0, next);
        if (!path.empty() && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
        pos = next + 1;
    }
    struct stat st {};
    return ::stat(hostFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::string& rootDir() {
    static const std::string* root = [] {
        const char* env = std::getenv("QVPLATFORM_ROOT");
        std::string configured = (env != nullptr && *env != 0) ? env : "/tmp/qvplatform";
        makeDirectories(configured);
        char resolved[PATH_MAX];
        if (::realpath(configured.c_str(), resolved) != nullptr) {
            configured = resolved;
        }
        return new std::string(configured);
    }();
    return *root;
}

const std::string& objectNamespace() {
    static const std::string* prefix = [] {
        // FNV-1a over the root's real path.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : rootDir()) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "qv%016llx", static_cast<unsigned long long>(h));
        return new std::string(buf);
    }();
    return *prefix;
}

std::string hostPath(const std::string& windowsPath) {
    std::string p = windowsPath;
    if (p.rfind("\\\\?\\", 0) == 0) {
        p.erase(0, 4);
    }
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        char drive = static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0]);
        std::string rest = p.substr(2);
        if (rest.empty() || rest[0] != '/') {
            rest.insert(0, "/");
        }
        return rootDir() + "/" + std::string(1, drive) + rest;
    }
    if (!p.empty() && p[0] == '/') {
        return rootDir() + p;
    }
    return p;
}

std::string systemDir() {
    return hostPath(kSystemFolderWindowsPath);
}

std::string commonAppDataDir() {
    return hostPath(kCommonAppDataFolderWindowsPath);
}

std::string registryDir() {
    return rootDir() + "/registry";
}

}  // namespace qvplatform
