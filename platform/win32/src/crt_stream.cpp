// The C run-time's shared stream opens (_wfsopen and friends) on Windows paths.
//
// A stream is a C library FILE over a cookie that holds the layer's open file, so that it has an
// operating-system handle (_get_osfhandle) for locks, follows the layer's sharing modes, and
// translates line ends in text mode the way the Windows run-time does: reading turns CR LF into
// LF and stops at a CTRL+Z byte, writing turns LF into CR LF. fclose releases the handle.
#include "platform/win32/layer/file.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <unistd.h>

using namespace qvplatform;

namespace {

struct StreamCookie {
    std::shared_ptr<FileObject> file;
    HANDLE handle = nullptr;
    FILE* stream = nullptr;
    bool text = false;
    // Text-mode reading: raw bytes not yet translated, and whether a CTRL+Z ended the data.
    char raw[4096];
    size_t rawPos = 0;
    size_t rawLen = 0;
    bool endMark = false;
};

struct StreamTables {
    std::mutex lock;
    std::map<int, HANDLE> handleOfFd;
    // Also what keeps an open stream's cookie reachable for a leak check: the C library keeps
    // its pointer to the cookie in a mangled form, so a stream that stays open until its process
    // ends (a process-wide lock file) would otherwise look like a leak.
    std::map<FILE*, StreamCookie*> cookieOfStream;
};

StreamTables& tables() {
    static auto* t = new StreamTables;
    return *t;
}

ssize_t readRaw(int fd, char* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readText(StreamCookie* c, char* out, size_t size) {
    const int fd = c->file->fd();
    size_t produced = 0;
    while (produced < size && !c->endMark) {
        if (c->rawPos == c->rawLen) {
            if (produced > 0) {
                break;
            }
            const ssize_t n = readRaw(fd, c->raw, sizeof c->raw);
            if (n <= 0) {
                return n;
            }
            c->rawPos = 0;
            c->rawLen = static_cast<size_t>(n);
        }
        const char ch = c->raw[c->rawPos];
        if (ch == '\x1A') {
            c->endMark = true;
            break;
        }
        if (ch == '\r') {
            if (c->rawPos + 1 == c->rawLen) {
                // The CR is the last byte read so far: fetch what follows it to decide.
                c->raw[0] = '\r';
                c->rawPos = 0;
                const ssize_t n = readRaw(fd, c->raw + 1, sizeof c->raw - 1);
                c->rawLen = 1 + (n > 0 ? static_cast<size_t>(n) : 0);
                if (n <= 0) {
                    out[produced++] = '\r';
                    c->rawPos = 1;
                    continue;
                }
            }
            if (c->raw[c->rawPos + 1] == '\n') {
                out[produced++] = '\n';
                c->rawPos += 2;
            } else {
                out[produced++] = '\r';
                c->rawPos += 1;
            }
            continue;
        }
        out[produced++] = ch;
        ++c->rawPos;
    }
    return static_cast<ssize_t>(produced);
}

ssize_t cookieRead(void* cookie, char* buffer, size_t size) {
    auto* c = static_cast<StreamCookie*>(cookie);
    if (c->text) {
        return readText(c, buffer, size);
    }
    return readRaw(c->file->fd(), buffer, size);
}

ssize_t cookieWrite(void* cookie, const char* buffer, size_t size) {
    auto* c = static_cast<StreamCookie*>(cookie);
    const int fd = c->file->fd();
    if (!c->text) {
        return writeAll(fd, buffer, size) ? static_cast<ssize_t>(size) : -1;
    }
    std::string translated;
    translated.reserve(size + size / 8 + 1);
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] == '\n') {
            translated.push_back('\r');
        }
        translated.push_back(buffer[i]);
    }
    return writeAll(fd, translated.data(), translated.size()) ? static_cast<ssize_t>(size) : -1;
}

// Positions count raw bytes of the file. In text mode a position taken while reading lines that
// ended in CR LF is approximate (as it is with the Windows run-time); rewinding and seeking to the
// start or the end are exact.
int cookieSeek(void* cookie, off64_t* offset, int whence) {
    auto* c = static_cast<StreamCookie*>(cookie);
    const int fd = c->file->fd();
    off64_t target = *offset;
    if (whence == SEEK_CUR) {
        const off64_t here = ::lseek64(fd, 0, SEEK_CUR);
        if (here < 0) {
            return -1;
        }
        target += here - static_cast<off64_t>(c->rawLen - c->rawPos);
        whence = SEEK_SET;
    }
    const off64_t r = ::lseek64(fd, target, whence);
    if (r < 0) {
        return -1;
    }
    c->rawPos = c->rawLen = 0;
    c->endMark = false;
    *offset = r;
    return 0;
}

int cookieClose(void* cookie) {
    auto* c = static_cast<StreamCookie*>(cookie);
    {
        StreamTables& t = tables();
        std::lock_guard<std::mutex> g(t.lock);
        t.handleOfFd.erase(c->file->fd());
        t.cookieOfStream.erase(c->stream);
    }
    removeHandle(c->handle);
    delete c;  // the last reference to the file closes its descriptor
    return 0;
}

struct Mode {
    bool ok = false;
    OpenRequest request;
    bool read = false;
    bool write = false;
    bool text = true;
};

// Parses a Windows run-time mode: r, w or a, then any of '+', 'b', 't', 'x' and the hint letters
// the Windows run-time accepts (c, n, S, R, T, D, N). ",ccs=" encodings are not supported.
Mode parseMode(const std::string& mode) {
    Mode m;
    if (mode.empty()) {
        return m;
    }
    bool plus = false;
    bool exclusive = false;
    bool binary = false;
    bool textFlag = false;
    for (size_t i = 1; i < mode.size(); ++i) {
        switch (mode[i]) {
        case '+':
            plus = true;
            break;
        case 'b':
            binary = true;
            break;
        case 't':
            textFlag = true;
            break;
        case 'x':
            exclusive = true;
            break;
        case 'c':
        case 'n':
        case 'S':
        case 'R':
        case 'T':
        case 'D':
        case 'N':
        case ' ':
            break;
        default:
            return m;
        }
    }
    if (binary && textFlag) {
        return m;
    }
    m.text = !binary;
    switch (mode[0]) {
    case 'r':
        m.read = true;
        m.write = plus;
        m.request.creationDisposition = OPEN_EXISTING;
        break;
    case 'w':
        m.write = true;
        m.read = plus;
        m.request.creationDisposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
        break;
    case 'a':
        m.write = true;
        m.read = plus;
        m.request.creationDisposition = OPEN_ALWAYS;
        m.request.append = true;
        break;
    default:
        return m;
    }
    if (exclusive && mode[0] != 'w') {
        return m;
    }
    m.request.desiredAccess = (m.read ? GENERIC_READ : 0) | (m.write ? GENERIC_WRITE : 0);
    m.ok = true;
    return m;
}

int errnoFromWin32(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EINVAL;
    }
}

FILE* openStream(const std::string& fileName, const std::string& modeText, int shareFlag) {
    Mode mode = parseMode(modeText);
    DWORD share = 0;
    switch (shareFlag) {
    case _SH_DENYRW:
        share = 0;
        break;
    case _SH_DENYWR:
        share = FILE_SHARE_READ;
        break;
    case _SH_DENYRD:
        share = FILE_SHARE_WRITE;
        break;
    case _SH_DENYNO:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    default:
        mode.ok = false;
        break;
    }
    if (!mode.ok) {
        errno = EINVAL;
        return nullptr;
    }
    if (fileName.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    mode.request.hostPath = hostPath(fileName);
    mode.request.shareMode = share;
    DWORD error = 0;
    bool existed = false;
    std::shared_ptr<FileObject> file = openFile(mode.request, error, existed);
    if (!file) {
        errno = errnoFromWin32(error);
        return nullptr;
    }
    auto* cookie = new StreamCookie;
    cookie->file = file;
    cookie->text = mode.text;
    cookie->handle = insertHandle(file);
    cookie_io_functions_t functions{};
    functions.read = cookieRead;
    functions.write = cookieWrite;
    functions.seek = cookieSeek;
    functions.close = cookieClose;
    const char* streamMode = mode.read && mode.write ? "r+" : (mode.write ? "w" : "r");
    StreamTables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    FILE* stream = ::fopencookie(cookie, streamMode, functions);
    if (stream == nullptr) {
        const int saved = errno;
        removeHandle(cookie->handle);
        delete cookie;
        errno = saved;
        return nullptr;
    }
    cookie->stream = stream;
    t.handleOfFd[file->fd()] = cookie->handle;
    t.cookieOfStream[stream] = cookie;
    return stream;
}

}  // namespace

FILE* _wfsopen(const WCHAR* fileName, const WCHAR* mode, int shareFlag) {
    if (fileName == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return openStream(toUtf8(fileName), toUtf8(mode), shareFlag);
}

FILE* _wfopen(const WCHAR* fileName, const WCHAR* mode) {
    return _wfsopen(fileName, mode, _SH_DENYNO);
}

FILE* _fsopen(const char* fileName, const char* mode, int shareFlag) {
    if (fileName == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return openStream(fileName, mode, shareFlag);
}

int _fileno(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    {
        StreamTables& t = tables();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.cookieOfStream.find(stream);
        if (it != t.cookieOfStream.end()) {
            return it->second->file->fd();
        }
    }
    return ::fileno(stream);
}

intptr_t _get_osfhandle(int fd) {
    StreamTables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.handleOfFd.find(fd);
    if (it == t.handleOfFd.end()) {
        errno = EBADF;
        return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    }
    return reinterpret_cast<intptr_t>(it->second);
}
