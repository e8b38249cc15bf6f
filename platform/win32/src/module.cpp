// Modules over dlopen, with the layer's own module table.
//
// Every module loaded through the layer has one record, allocated once and never freed: the
// record starts with the image headers that the module handle points to, so a handle stays a
// valid, distinct address after FreeLibrary and a stale handle is recognised instead of reaching
// a later module. A record holds one dlopen reference while its module is loaded; LoadLibrary of
// a module that is already loaded adds a reference to the same record, as on Windows.
//
// Libraries are opened RTLD_NOW | RTLD_LOCAL:
//  - RTLD_NOW resolves every reference at load time, so a library that needs something missing
//    fails in LoadLibrary (ERROR_PROC_NOT_FOUND / ERROR_MOD_NOT_FOUND, as a Windows import would)
//    rather than crashing at its first call;
//  - RTLD_LOCAL keeps each module's exports out of the global scope: two stand-ins that export
//    the same names (an engine installed under two names, two versions of the host run-time)
//    never bind to each other's functions, and GetProcAddress only sees what a module itself
//    exports (lookups are also checked to come from the module, not from one of its
//    dependencies, matching a Windows export table).
// Stand-ins need nothing from the process that loads them (they do not link the platform layer),
// so no global symbol scope is needed.
#include "platform/win32/win32_module.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/standin_exports.h"
#include "platform/win32/layer/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvplatform {
namespace {

// The image headers a module handle points to.
struct ModuleImage {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
};

struct ModuleRecord {
    ModuleImage image;  // first: the module handle is its address
    void* dl = nullptr;
    const link_map* linkMap = nullptr;
    std::string hostPath;      // the file on the host (or the program's path)
    std::string windowsPath;   // reported by GetModuleFileName
    std::string lowerFileName; // host file name in lower case, for GetModuleHandle by name
    uint32_t imageVersion = 0;
    int references = 0;
    bool loaded = false;
    bool mainProgram = false;
};

struct ModuleTable {
    std::recursive_mutex lock;
    std::unordered_map<const void*, ModuleRecord*> byHandle;  // every record ever made
    std::vector<ModuleRecord*> loaded;                        // records currently loaded
    ModuleRecord* mainProgram = nullptr;
};

ModuleTable& table() {
    // Never destroyed: modules may be used by threads still running while the process exits.
    static ModuleTable* t = new ModuleTable;
    return *t;
}

HMODULE handleOf(ModuleRecord* r) {
    return reinterpret_cast<HMODULE>(&r->image);
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

bool endsWithNoCase(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

void fillImage(ModuleRecord* r) {
    std::memset(&r->image, 0, sizeof r->image);
    r->image.dos.e_magic = IMAGE_DOS_SIGNATURE;
    r->image.dos.e_lfanew = static_cast<LONG>(offsetof(ModuleImage, nt));
    r->image.nt.Signature = IMAGE_NT_SIGNATURE;
    r->image.nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    r->image.nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    r->image.nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    r->image.nt.OptionalHeader.MajorImageVersion = static_cast<WORD>(r->imageVersion & 0xFFFFu);
    r->image.nt.OptionalHeader.MinorImageVersion = static_cast<WORD>(r->imageVersion >> 16);
}

const link_map* linkMapOf(void* dl) {
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0) {
        return nullptr;
    }
    return lm;
}

// A symbol exported by the module itself (not by one of its dependencies), or null.
void* ownSymbol(const ModuleRecord* r, const char* name) {
    void* address = ::dlsym(r->dl, name);
    if (address == nullptr) {
        return nullptr;
    }
    Dl_info info;
    link_map* owner = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
        owner != r->linkMap) {
        return nullptr;
    }
    return address;
}

uint32_t readImageVersion(const ModuleRecord* r) {
    const void* v = ownSymbol(r, QVSIM_IMAGE_VERSION_SYMBOL);
    return v == nullptr ? 0u : *static_cast<const uint32_t*>(v);
}

ModuleRecord* mainProgramLocked() {
    ModuleTable& t = table();
    if (t.mainProgram == nullptr) {
        auto* r = new ModuleRecord;
        r->dl = ::dlopen(nullptr, RTLD_NOW);
        r->linkMap = r->dl != nullptr ? linkMapOf(r->dl) : nullptr;
        char path[4096];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        r->hostPath = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
        r->windowsPath = r->hostPath;
        const size_t slash = r->hostPath.rfind('/');
        r->lowerFileName = lower(slash == std::string::npos ? r->hostPath : r->hostPath.substr(slash + 1));
        r->imageVersion = r->dl != nullptr ? readImageVersion(r) : 0u;
        r->references = 1;
        r->loaded = true;
        r->mainProgram = true;
        fillImage(r);
        t.byHandle.emplace(handleOf(r), r);
        t.mainProgram = r;
    }
    return t.mainProgram;
}

// The record of a loaded module, or null (also for freed and unknown handles). A null handle is
// the main program. Table lock held.
ModuleRecord* loadedRecordLocked(HMODULE module) {
    if (module == nullptr) {
        return mainProgramLocked();
    }
    ModuleTable& t = table();
    auto it = t.byHandle.find(module);
    if (it == t.byHandle.end() || !it->second->loaded) {
        return nullptr;
    }
    return it->second;
}

// Where a Windows module name leads on the host.
struct ModuleLocation {
    bool bareName = false;
    std::string folder;         // host folder (for a bare name: set by the load only)
    std::string fileName;       // host file name (libname.so)
    std::string windowsPath;    // the Windows path reported for the module
};

// Maps a Windows module name; false when the name is not one the layer loads from.
bool locate(const std::string& requested, ModuleLocation& out) {
    std::string name = requested;
    if (name.rfind("\\\\?\\", 0) == 0) {
        name.erase(0, 4);
    }
    for (char& c : name) {
        if (c == '/') {
            c = '\\';
        }
    }
    const size_t sep = name.rfind('\\');
    std::string base = sep == std::string::npos ? name : name.substr(sep + 1);
    const bool hasDrive = name.size() >= 2 && name[1] == ':';
    if (base.empty() || (hasDrive && sep == std::string::npos)) {
        return false;
    }
    // Windows adds ".dll" to a name without extension; a trailing dot means "no extension".
    std::string stem;
    std::string windowsBase = base;
    if (endsWithNoCase(base, ".dll")) {
        stem = base.substr(0, base.size() - 4);
    } else if (base.back() == '.') {
        stem = base.substr(0, base.size() - 1);
        windowsBase = stem;
    } else if (base.find('.') == std::string::npos) {
        stem = base;
        windowsBase = base + ".dll";
    } else {
        stem = base;
    }
    if (stem.empty()) {
        return false;
    }
    out.fileName = "lib" + stem + ".so";
    if (sep == std::string::npos) {
        // The folder (the system folder) is left for the load to fill in: a look-up among loaded
        // modules must not settle the root, which a program may still be choosing while its
        // static objects, some of which look for modules, are constructed.
        out.bareName = true;
        out.windowsPath = std::string(kSystemFolderWindowsPath) + "\\" + windowsBase;
        return true;
    }
    const bool absolute = name[0] == '\\' || (hasDrive && name.size() >= 3 && name[2] == '\\');
    if (!absolute) {
        return false;  // relative to the current directory: never searched
    }
    const std::string folderWindows = name.substr(0, sep);
    out.folder = hostPath(folderWindows.empty() ? std::string("\\") : folderWindows);
    while (out.folder.size() > 1 && out.folder.back() == '/') {
        out.folder.pop_back();
    }
    out.windowsPath = folderWindows + "\\" + windowsBase;
    return true;
}

// The host file for a location: the exact name, else a name of the folder that equals it when
// case is ignored (Windows file names ignore case). Empty when there is none.
std::string findFile(const ModuleLocation& loc) {
    const std::string exact = loc.folder + "/" + loc.fileName;
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) {
        return exact;
    }
    DIR* dir = ::opendir(loc.folder.c_str());
    if (dir == nullptr) {
        return std::string();
    }
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        if (::strcasecmp(e->d_name, loc.fileName.c_str()) == 0) {
            found = loc.folder + "/" + e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The Windows error for a file that exists but cannot be loaded as a module.
DWORD checkLoadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return ERROR_MOD_NOT_FOUND;
    }
    if (!S_ISREG(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
    }
    unsigned char magic[4] = {0, 0, 0, 0};
    const ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    if (n != 4 || magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
        return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_SUCCESS;
}

DWORD dlopenError(const char* message) {
    const std::string m = message != nullptr ? message : "";
    if (m.find("undefined symbol") != std::string::npos) {
        return ERROR_PROC_NOT_FOUND;  // an import the module needs is missing
    }
    if (m.find("cannot open shared object file") != std::string::npos) {
        return ERROR_MOD_NOT_FOUND;  // a module it depends on is missing
    }
    return ERROR_BAD_EXE_FORMAT;
}

ModuleRecord* findLoadedByFileName(const std::string& lowerFileName) {
    for (ModuleRecord* r : table().loaded) {
        if (!r->mainProgram && r->lowerFileName == lowerFileName) {
            return r;
        }
    }
    return nullptr;
}

HMODULE loadLibrary(const std::string& name) {
    ModuleLocation loc;
    if (!locate(name, loc)) {
        return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    }
    ModuleTable& t = table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    // As on Windows, a bare name first matches a module that is already loaded.
    if (loc.bareName) {
        if (ModuleRecord* r = findLoadedByFileName(lower(loc.fileName))) {
            ++r->references;
            return handleOf(r);
        }
    }
    if (loc.bareName) {
        loc.folder = systemDir();
    }
    const std::string path = findFile(loc);
    if (path.empty()) {
        return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    }
    const DWORD unloadable = checkLoadable(path);
    if (unloadable != ERROR_SUCCESS) {
        return fail(unloadable, static_cast<HMODULE>(nullptr));
    }
    void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        return fail(dlopenError(::dlerror()), static_cast<HMODULE>(nullptr));
    }
    const link_map* lm = linkMapOf(dl);
    for (ModuleRecord* r : t.loaded) {
        if (r->linkMap == lm && !r->mainProgram) {
            ::dlclose(dl);  // the record already holds its reference
            ++r->references;
            return handleOf(r);
        }
    }
    auto* r = new ModuleRecord;
    r->dl = dl;
    r->linkMap = lm;
    r->hostPath = path;
    r->windowsPath = loc.windowsPath;
    r->lowerFileName = lower(path.substr(path.rfind('/') + 1));
    r->imageVersion = readImageVersion(r);
    r->references = 1;
    r->loaded = true;
    fillImage(r);
    t.byHandle.emplace(handleOf(r), r);
    t.loaded.push_back(r);
    ::SetLastError(ERROR_SUCCESS);
    return handleOf(r);
}

HMODULE loadLibraryEx(const std::string& name, HANDLE file, DWORD flags) {
    const DWORD unsupported = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
    if (file != nullptr || (flags & unsupported) != 0) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    return loadLibrary(name);
}

HMODULE moduleHandle(const std::string* name) {
    ModuleTable& t = table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (name == nullptr) {
        return handleOf(mainProgramLocked());
    }
    ModuleLocation loc;
    if (locate(*name, loc)) {
        if (loc.bareName) {
            if (ModuleRecord* r = findLoadedByFileName(lower(loc.fileName))) {
                return handleOf(r);
            }
        } else {
            const std::string wantedFolder = lower(loc.folder);
            for (ModuleRecord* r : t.loaded) {
                if (r->mainProgram) {
                    continue;
                }
                const size_t slash = r->hostPath.rfind('/');
                if (lower(r->hostPath.substr(0, slash)) == wantedFolder &&
                    r->lowerFileName == lower(loc.fileName)) {
                    return handleOf(r);
                }
            }
        }
    }
    return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

// Copies a module's path into a caller buffer of `size` characters with GetModuleFileName's
// rules. `Char` is char or WCHAR.
template <class Char, class Text>
DWORD copyModuleFileName(HMODULE module, Char* out, DWORD size, Text (*convert)(const std::string&)) {
    Text text;
    {
        ModuleTable& t = table();
        std::lock_guard<std::recursive_mutex> guard(t.lock);
        ModuleRecord* r = loadedRecordLocked(module);
        if (r == nullptr) {
            return fail(ERROR_MOD_NOT_FOUND, DWORD{0});
        }
        text = convert(r->windowsPath);
    }
    if (out == nullptr && size != 0) {
        return fail(ERROR_INVALID_PARAMETER, DWORD{0});
    }
    if (size == 0) {
        return fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    }
    if (text.size() >= size) {
        std::copy(text.begin(), text.begin() + (size - 1), out);
        out[size - 1] = 0;
        return fail(ERROR_INSUFFICIENT_BUFFER, size);
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    ::SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

std::string sameText(const std::string& s) {
    return s;
}

std::u16string wideText(const std::string& s) {
    return toUtf16(s);
}

}  // namespace
}  // namespace qvplatform

using namespace qvplatform;

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    return loadLibrary(fileName);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    return loadLibrary(toUtf8(fileName));
}

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    return loadLibraryEx(fileName, file, flags);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
    }
    return loadLibraryEx(toUtf8(fileName), file, flags);
}

BOOL FreeLibrary(HMODULE module) {
    ModuleTable& t = table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    if (module == nullptr) {
        return fail(ERROR_MOD_NOT_FOUND, FALSE);
    }
    ModuleRecord* r = loadedRecordLocked(module);
    if (r == nullptr) {
        return fail(ERROR_MOD_NOT_FOUND, FALSE);
    }
    if (r->mainProgram) {
        return TRUE;  // the program itself stays
    }
    if (--r->references > 0) {
        return TRUE;
    }
    r->loaded = false;
    t.loaded.erase(std::find(t.loaded.begin(), t.loaded.end(), r));
    void* dl = r->dl;
    r->dl = nullptr;
    r->linkMap = nullptr;
    ::dlclose(dl);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    ModuleTable& t = table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    ModuleRecord* r = loadedRecordLocked(module);
    if (r == nullptr || r->dl == nullptr) {
        return fail(ERROR_MOD_NOT_FOUND, static_cast<FARPROC>(nullptr));
    }
    const char* name = procName;
    if (IS_INTRESOURCE(procName)) {
        const auto ordinal = static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(procName));
        name = nullptr;
        const auto* exports =
            static_cast<const QvsimOrdinalExport*>(ownSymbol(r, QVSIM_ORDINALS_SYMBOL));
        for (const QvsimOrdinalExport* e = exports; ordinal != 0 && e != nullptr && e->name != nullptr; ++e) {
            if (e->ordinal == ordinal) {
                name = e->name;
                break;
            }
        }
        if (name == nullptr) {
            return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
        }
    }
    void* address = ownSymbol(r, name);
    if (address == nullptr) {
        return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    }
    return reinterpret_cast<FARPROC>(address);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName == nullptr) {
        return moduleHandle(nullptr);
    }
    const std::string name(moduleName);
    return moduleHandle(&name);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) {
        return moduleHandle(nullptr);
    }
    const std::string name = toUtf8(moduleName);
    return moduleHandle(&name);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    return copyModuleFileName<char, std::string>(module, fileName, size, &sameText);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    return copyModuleFileName<WCHAR, std::u16string>(module, fileName, size, &wideText);
}

PIMAGE_NT_HEADERS ImageNtHeader(PVOID base) {
    ModuleTable& t = table();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    auto it = t.byHandle.find(base);
    if (it == t.byHandle.end()) {
        return nullptr;
    }
    return &it->second->image.nt;
}
