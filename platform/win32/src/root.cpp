#include "platform/win32/layer/root.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

namespace {

// The root's real path and the namespace prefix, once known: read by a forked child, which may
// call nothing that allocates or takes a lock, and so cannot run the initialisers below.
std::atomic<const char*> g_knownRoot{nullptr};
std::atomic<const char*> g_knownNamespace{nullptr};

}  // namespace

const char* knownRootDir() noexcept {
    return g_knownRoot.load(std::memory_order_acquire);
}

const char* knownObjectNamespace() noexcept {
    return g_knownNamespace.load(std::memory_order_acquire);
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
        auto* known = new std::string(configured);
        g_knownRoot.store(known->c_str(), std::memory_order_release);
        return known;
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
        auto* known = new std::string(buf);
        g_knownNamespace.store(known->c_str(), std::memory_order_release);
        return known;
    }();
    return *prefix;
}

namespace {

// Resolves "." and ".." of a rooted path ('/' separators) by name, as Windows does, never above
// its first `keep` components (the drive of a drive path). Empty components go; a trailing
// separator stays, since it says the name is a folder.
std::string normalizeRooted(const std::string& path, size_t keep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            if (parts.size() > keep) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string& part : parts) {
        out += "/" + part;
    }
    if (!path.empty() && path.back() == '/' && !out.empty()) {
        out += "/";
    }
    return out;
}

}  // namespace

std::string hostPath(const std::string& windowsPath) {
    std::string p = windowsPath;
    // "\\?\" turns off Windows' name parsing; what follows is a full path all the same.
    bool rooted = false;
    if (p.rfind("\\\\?\\", 0) == 0) {
        p.erase(0, 4);
        rooted = true;
        if (p.size() >= 4 && (p[0] == 'U' || p[0] == 'u') && (p[1] == 'N' || p[1] == 'n') &&
            (p[2] == 'C' || p[2] == 'c') && p[3] == '\\') {
            p.replace(0, 3, "\\");  // "\\?\UNC\server\share" is "\\server\share"
        }
    }
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        char drive = static_cast<char>(p[0] >= 'a' ? p[0] - 'a' + 'A' : p[0]);
        return rootDir() + normalizeRooted("/" + std::string(1, drive) + "/" + p.substr(2), 1);
    }
    if (rooted || (!p.empty() && p[0] == '/')) {
        return rootDir() + normalizeRooted("/" + p, 0);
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
