// Writing the layer's registry for tests and the demo.
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/layer/registry.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplatform {
namespace testing {

namespace {

// Uses the same splitting and encoding as openKey, so the reader finds what the writer makes. It
// touches no files, and throws runtime_error for a non-hive handle or a leading backslash.
std::string keyFolderPath(HKEY hive, const std::string& key) {
    std::string folder = hiveFolder(hive);
    if (folder.empty()) {
        throw std::runtime_error("registry writer: not a predefined hive");
    }
    std::vector<std::string> names;
    if (!splitKeyPath(key, names)) {
        throw std::runtime_error("registry writer: key path starts with a backslash: " + key);
    }
    for (const std::string& name : names) {
        folder += "/" + encodeKeyName(name);
    }
    return folder;
}

// Creates the folder and all its parents, and throws if any of them cannot be made.
std::string ensureKey(HKEY hive, const std::string& key) {
    const std::string folder = keyFolderPath(hive, key);
    if (!makeDirectories(folder)) {
        throw std::runtime_error("registry writer: cannot create " + folder);
    }
    return folder;
}

// Writes a temporary file in the same folder, then renames it over the target, so a reader sees
// either the old complete file or the new one. The pid and counter make the temporary name unique,
// and O_EXCL fails instead of reusing a leftover. On failure the temporary file is unlinked before
// the throw. Its leading dot cannot clash with encoded key folders or '@' value files.
void writeAtomically(const std::string& folder, const std::string& fileName, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = folder + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    const std::string target = folder + "/" + fileName;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        throw std::runtime_error("registry writer: cannot create " + temp + ": " + std::strerror(errno));
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error("registry writer: cannot write " + temp + ": " + std::strerror(saved));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("registry writer: cannot write " + target + ": " + std::strerror(saved));
    }
}

// Depth first; lstat makes a symlink get unlinked rather than followed. Results for children are
// ignored, so the return reports only the final rmdir or unlink, which fails if anything was left
// inside.
bool removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            ::closedir(dir);
        }
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

void setRegistryValue(HKEY hive, const std::string& key, const std::string& valueName, DWORD type,
                      const std::string& bytes) {
    const std::string folder = ensureKey(hive, key);
    // The layout is the header, the decimal type, a newline, then the bytes, exactly what
    // readValue parses.
    writeAtomically(folder, encodeValueName(valueName), kRegistryValueHeader + std::to_string(type) + "\n" + bytes);
}

void setRegistryString(HKEY hive, const std::string& key, const std::string& valueName, const std::string& value,
                       DWORD type) {
    // Stored as UTF-16LE with one zero unit appended: "ab" becomes the six bytes 61 00 62 00 00
    // 00.
    std::u16string units = toUtf16(value);
    units.push_back(u'\0');
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    setRegistryValue(hive, key, valueName, type, bytes);
}

void setRegistryDword(HKEY hive, const std::string& key, const std::string& valueName, DWORD value) {
    // Little-endian: 0x01020304 is stored as 04 03 02 01.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    setRegistryValue(hive, key, valueName, REG_DWORD, bytes);
}

void createRegistryKey(HKEY hive, const std::string& key) {
    ensureKey(hive, key);
}

bool deleteRegistryValue(HKEY hive, const std::string& key, const std::string& valueName) {
    // False when the value file is missing or cannot be unlinked; the key is never created here.
    const std::string path = keyFolderPath(hive, key) + "/" + encodeValueName(valueName);
    return ::unlink(path.c_str()) == 0;
}

bool deleteRegistryKey(HKEY hive, const std::string& key) {
    std::vector<std::string> names;
    // An empty path, or one of only backslashes, would name the hive itself. A path with a leading
    // backslash also lands here with the same message.
    if (!splitKeyPath(key, names) || names.empty()) {
        throw std::runtime_error("registry writer: a hive cannot be deleted");
    }
    return removeTree(keyFolderPath(hive, key));
}

}  // namespace testing
}  // namespace qvplatform
