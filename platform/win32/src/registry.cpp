// The registry's read side: keys are folders, values files (format in
// platform/win32/testing/registry_writer.h).
#include "platform/win32/layer/registry.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplatform {

// Only the five predefined hive handles map to a folder under registryDir(); any other handle, an
// open key's included, gives an empty string, and callers use that emptiness to tell hives from
// opened keys. For example, HKEY_CURRENT_USER becomes registryDir() + "/HKEY_CURRENT_USER".
std::string hiveFolder(HKEY hive) {
    const char* name = nullptr;
    if (hive == HKEY_LOCAL_MACHINE) {
        name = "HKEY_LOCAL_MACHINE";
    } else if (hive == HKEY_CURRENT_USER) {
        name = "HKEY_CURRENT_USER";
    } else if (hive == HKEY_CLASSES_ROOT) {
        name = "HKEY_CLASSES_ROOT";
    } else if (hive == HKEY_USERS) {
        name = "HKEY_USERS";
    } else if (hive == HKEY_CURRENT_CONFIG) {
        name = "HKEY_CURRENT_CONFIG";
    }
    return name == nullptr ? std::string() : registryDir() + "/" + name;
}

// Splits on backslashes and drops empty components, so "Software\\\\Vendor\\" gives {"Software",
// "Vendor"} and an empty path gives no names, meaning the key itself. A leading backslash is
// refused with false and leaves names empty.
bool splitKeyPath(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    if (!path.empty() && path[0] == '\\') {
        return false;
    }
    size_t start = 0;
    // The loop runs while start <= size so the last component is taken. For "a\\b": end 1 pushes
    // "a", start 2; then find fails, end 3 pushes "b", start 4 ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            names.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

namespace {

// Lowercases ASCII letters, so names differing only in case share one file. Letters, digits, bytes
// of 0x80 and above, and the listed punctuation pass through unchanged. Every other byte becomes
// '%' and two uppercase hex digits, so "A/b" becomes "a%2Fb", and '%', '@' and '\\' are always
// escaped.
std::string encodeName(const std::string& name, bool escapeLeadingDot) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                           std::strchr(" -_.{}()", c) != nullptr;
        // strchr matches a zero byte against the string's own terminator, so without c != 0 a NUL
        // would pass as plain; here it becomes "%00". A leading dot is escaped only when asked, so
        // "." and ".." can never name a key folder.
        if (plain && c != 0 && !(escapeLeadingDot && i == 0 && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string encodeKeyName(const std::string& name) {
    return encodeName(name, true);
}

// Because encodeName always escapes '@', a value file starting with '@' can never share a name
// with a key folder. Value "Path" becomes "@path", and the empty (default) value name becomes "@".
std::string encodeValueName(const std::string& name) {
    return "@" + encodeName(name, false);
}

}  // namespace qvplatform

using namespace qvplatform;

namespace {

// Handle-table object holding the host folder resolved when the key was opened. The folder is not
// checked again, so if it is later removed, reads answer ERROR_FILE_NOT_FOUND.
class RegistryKey : public KernelObject {
public:
    explicit RegistryKey(std::string folder) : folder(std::move(folder)) {}
    const char* kind() const override {
        return "registry key";
    }
    bool waitable() const override {
        return false;
    }
    const std::string folder;
};

// The folder of a hive or open key; empty for an unknown handle.
std::string keyFolder(HKEY key) {
    // Hives are tried first because they are never in the handle table. lookupHandleAs yields
    // nothing for handles of other kinds, which leaves the result empty.
    std::string folder = hiveFolder(key);
    if (folder.empty()) {
        if (auto k = lookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(key))) {
            folder = k->folder;
        }
    }
    return folder;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each success inserts a new handle, including for an empty subKey, which reopens the same folder;
// every such handle needs RegCloseKey.
LSTATUS openKey(HKEY key, const std::string& subKey, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string folder = keyFolder(key);
    if (folder.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    std::vector<std::string> names;
    if (!splitKeyPath(subKey, names)) {
        return ERROR_BAD_PATHNAME;
    }
    for (const std::string& name : names) {
        folder += "/" + encodeKeyName(name);
    }
    // A hive exists even when nothing was ever written below it.
    if (!names.empty() && !isDirectory(folder)) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = reinterpret_cast<HKEY>(insertHandle(std::make_shared<RegistryKey>(folder)));
    return ERROR_SUCCESS;
}

// Reads a value; ERROR_SUCCESS with its type and bytes, or the error.
LSTATUS readValue(HKEY key, const std::string& valueName, DWORD& type, std::string& bytes) {
    const std::string folder = keyFolder(key);
    if (folder.empty()) {
        return ERROR_INVALID_HANDLE;
    }
    const std::string path = folder + "/" + encodeValueName(valueName);
    // O_NOFOLLOW refuses a symlinked value file, and O_NONBLOCK keeps the open from blocking on a
    // FIFO. The fstat below then rejects anything that is not a regular file. ENOTDIR means some
    // path component is a file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
    }
    std::string content;
    struct stat st {};
    // Files over 64 MiB are refused as ERROR_BADDB before any byte is read.
    constexpr off_t kLargestValue = 64 * 1024 * 1024;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestValue) {
        ::close(fd);
        return ERROR_BADDB;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The expected layout is the header, a decimal type, a newline, then the raw bytes; at least
    // one digit is required. For example, the header followed by "4\n" and four bytes gives type 4
    // with those four bytes.
    const std::string header = kRegistryValueHeader;
    const size_t lineEnd = content.find('\n');
    if (content.compare(0, header.size(), header) != 0 || lineEnd == std::string::npos ||
        lineEnd == header.size()) {
        return ERROR_BADDB;
    }
    unsigned long long t = 0;
    for (size_t i = header.size(); i < lineEnd; ++i) {
        // Checking t before each multiply keeps it below about ten times 2^32, so it cannot
        // overflow. The check after the loop catches the last digit: "4294967296" passes the loop
        // and fails there.
        if (content[i] < '0' || content[i] > '9' || t > 0xFFFFFFFFull) {
            return ERROR_BADDB;
        }
        t = t * 10 + static_cast<unsigned>(content[i] - '0');
    }
    if (t > 0xFFFFFFFFull) {
        return ERROR_BADDB;
    }
    type = static_cast<DWORD>(t);
    // Everything after the first newline is the data, and it may itself contain newlines.
    bytes = content.substr(lineEnd + 1);
    return ERROR_SUCCESS;
}

// With data null and dataSize set, only the size is reported. When the buffer is too small,
// nothing is copied, *dataSize gets the needed size and ERROR_MORE_DATA is returned, with the type
// already stored. A 10-byte value with *dataSize 4 gives 10 and ERROR_MORE_DATA.
LSTATUS deliver(DWORD type, const std::string& bytes, LPDWORD typeOut, LPBYTE data, LPDWORD dataSize) {
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (bytes.size() > 0xFFFFFFFFu) {
        return ERROR_BADDB;
    }
    if (typeOut != nullptr) {
        *typeOut = type;
    }
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (data != nullptr && *dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    if (dataSize != nullptr) {
        *dataSize = needed;
    }
    return ERROR_SUCCESS;
}

bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    return openKey(key, toUtf8(subKey), result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    return openKey(key, subKey == nullptr ? std::string() : std::string(subKey), result);
}

LSTATUS RegCloseKey(HKEY key) {
    // Hive handles were never inserted, so closing one succeeds without doing anything. The lookup
    // keeps a handle of another kind from being removed through this call.
    if (!hiveFolder(key).empty()) {
        return ERROR_SUCCESS;
    }
    const HANDLE h = reinterpret_cast<HANDLE>(key);
    if (!lookupHandleAs<RegistryKey>(h) || !removeHandle(h)) {
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    DWORD t = 0;
    std::string bytes;
    const LSTATUS r = reserved != nullptr ? ERROR_INVALID_PARAMETER : readValue(key, toUtf8(valueName), t, bytes);
    return r != ERROR_SUCCESS ? r : deliver(t, bytes, type, data, dataSize);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    DWORD t = 0;
    std::string bytes;
    const LSTATUS r = reserved != nullptr ? ERROR_INVALID_PARAMETER
                                          : readValue(key, valueName == nullptr ? std::string() : valueName, t, bytes);
    if (r != ERROR_SUCCESS) {
        return r;
    }
    // String values are stored as UTF-16LE and converted to UTF-8 before delivery, so the reported
    // size is the UTF-8 length. An odd trailing byte is dropped by the halving.
    if (isStringType(t)) {
        std::u16string units(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
            // Low byte first, matching the order setRegistryString writes.
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        bytes = toUtf8(units);
    }
    return deliver(t, bytes, type, data, dataSize);
}
