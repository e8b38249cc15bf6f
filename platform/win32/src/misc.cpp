// Standard folders, debugger output, the message box, system error messages, local memory and
// ending the process.
#include "platform/win32/win32_misc.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/root.h"
#include "platform/win32/layer/utf.h"
#include "platform/win32/testing/controls.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

using namespace qvplatform;

// --- Standard folders ------------------------------------------------------------------------

namespace {

// Maps a CSIDL folder number to its Windows-side path and puts the host directory behind it into
// `host`. CSIDL_FLAG_CREATE is masked off first, so a folder is recognised with or without it. For
// any other folder it returns nullptr and leaves `host` unchanged.
const char* folderWindowsPath(int folder, std::string& host) {
    switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_COMMON_APPDATA:
        host = commonAppDataDir();
        return kCommonAppDataFolderWindowsPath;
    case CSIDL_SYSTEM:
        host = systemDir();
        return kSystemFolderWindowsPath;
    default:
        return nullptr;
    }
}

// Shared by the A and W entry points; `convert` turns the narrow Windows path into the caller's
// character type. On every failure after the null check the buffer is emptied, so callers never
// read a stale path.
template <class Char>
HRESULT folderPath(int folder, Char* path, std::basic_string<Char> (*convert)(const std::string&)) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    std::string host;
    const char* windowsPath = folderWindowsPath(folder, host);
    if (windowsPath == nullptr) {
        path[0] = 0;
        return E_INVALIDARG;
    }
    // The host directories are created on every call, whether or not CSIDL_FLAG_CREATE was passed.
    if (!makeDirectories(host)) {
        path[0] = 0;
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    const std::basic_string<Char> text = convert(windowsPath);
    // The path and its terminator must fit in MAX_PATH units. For example, with MAX_PATH of 260, a
    // 259-unit path is accepted with its terminator at index 259, and a 260-unit path fails.
    if (text.size() >= MAX_PATH) {
        path[0] = 0;
        return E_FAIL;
    }
    std::copy(text.begin(), text.end(), path);
    path[text.size()] = 0;
    return S_OK;
}

// Passed as function pointers so that one template body serves both the UTF-16 and the narrow
// variants; the narrow one returns its input unchanged.
std::u16string wide(const std::string& s) {
    return toUtf16(s);
}
std::string narrow(const std::string& s) {
    return s;
}

// Follows the Windows size protocol. When `buffer` is null or too small, it returns the size
// needed including the terminator; otherwise it returns the length copied without it. For a
// 19-unit path, a size of 19 returns 20 and copies nothing, while a size of 20 copies the path and
// returns 19. The result of makeDirectories is ignored, so a failure to create the directory still
// reports the path.
template <class Char>
UINT systemDirectory(Char* buffer, UINT size, std::basic_string<Char> (*convert)(const std::string&)) {
    makeDirectories(systemDir());
    const std::basic_string<Char> text = convert(kSystemFolderWindowsPath);
    const UINT length = static_cast<UINT>(text.size());
    if (buffer == nullptr || size <= length) {
        return length + 1;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[length] = 0;
    return length;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    return folderPath<char16_t>(folder, path, wide);
}

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
    return folderPath<char>(folder, path, narrow);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return systemDirectory<char16_t>(buffer, size, wide);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    return systemDirectory<char>(buffer, size, narrow);
}

// --- Debugger output -------------------------------------------------------------------------

namespace {

// Allocated once and never freed, so the lock stays usable while static destructors run at exit.
std::mutex& sinkLock() {
    static auto* m = new std::mutex;
    return *m;
}

// Empty until a test installs a sink; while it is empty, debugger output is dropped.
std::function<void(const std::string&)>& sink() {
    static auto* s = new std::function<void(const std::string&)>;
    return *s;
}

// Copies the sink under the lock and calls the copy after releasing it. A sink may therefore call
// OutputDebugString or setDebugOutputSink itself without deadlocking on the non-recursive mutex.
// Replacing the sink during a call also does not destroy the function that is running.
void debugOutput(const std::string& text) {
    std::function<void(const std::string&)> target;
    {
        std::lock_guard<std::mutex> g(sinkLock());
        target = sink();
    }
    if (target) {
        target(text);
    }
}

}  // namespace

namespace qvplatform {
namespace testing {
// Passing an empty function switches debugger output off again.
void setDebugOutputSink(std::function<void(const std::string& text)> newSink) {
    std::lock_guard<std::mutex> g(sinkLock());
    sink() = std::move(newSink);
}
}  // namespace testing
}  // namespace qvplatform

void OutputDebugStringA(LPCSTR text) {
    if (text != nullptr) {
        debugOutput(text);
    }
}

void OutputDebugStringW(LPCWSTR text) {
    if (text != nullptr) {
        // The text is handed to the sink as UTF-8, the same form the A variant delivers.
        debugOutput(toUtf8(text));
    }
}

// --- Message box and process end -------------------------------------------------------------

namespace {

// Loops because write may store fewer bytes than asked. It stops at the first call that fails or
// writes nothing, without retrying.
void writeToStandardError(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// No window is shown. The text goes to standard error as one "caption: text" line, and the result
// is always IDOK, whatever buttons were requested.
int messageBox(const std::string& text, const std::string& caption) {
    writeToStandardError(caption + ": " + text + "\n");
    return IDOK;
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    return messageBox(text == nullptr ? "" : text, caption == nullptr ? "Error" : caption);
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
    return messageBox(toUtf8(text), caption == nullptr ? "Error" : toUtf8(caption));
}

// Flushes every C stdio stream first, because _exit skips atexit handlers, static destructors and
// the flushing that exit would do.
void ExitProcess(UINT exitCode) {
    std::fflush(nullptr);
    ::_exit(static_cast<int>(exitCode));
}

// --- System error messages -------------------------------------------------------------------

namespace {

struct Message {
    DWORD code;
    const char* text;
};

// The English texts of the error numbers the layer reports.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {158, "The segment is already unlocked."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1132, "The base address or the file offset specified does not have the proper alignment."},
    {1168, "Element not found."},
    {1332, "No mapping between account names and security IDs was done."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
};

// The message of a code, with its line break unless the width mask asks for none; false when the
// code has no message or the flags ask for something other than the system table.
bool systemMessage(DWORD flags, DWORD messageId, std::string& text) {
    // Only system-table lookups are served: FORMAT_MESSAGE_FROM_SYSTEM must be set, and neither
    // FROM_STRING nor FROM_HMODULE may be. Inserts such as "%1" are returned as written and never
    // expanded.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
        return fail(ERROR_INVALID_PARAMETER, false);
    }
    DWORD code = messageId;
    // Reduces an HRESULT of the Win32 facility to its error code. For example, 0x80070005 becomes
    // 5, which yields "Access is denied."
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        code &= 0xFFFFu;  // an HRESULT of the Win32 facility
    }
    for (const Message& m : kMessages) {
        if (m.code == code) {
            text = m.text;
            // The line break is dropped only when every bit of the width mask is set. Any other
            // width value keeps it, and no line wrapping is done.
            if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) {
                text += "\r\n";
            }
            return true;
        }
    }
    return fail(ERROR_MR_MID_NOT_FOUND, false);
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` really points to a Char pointer that receives a
// LocalAlloc block, which the caller frees with LocalFree. Otherwise the text is copied into
// `buffer`. Either way the return value is the length without the terminator.
template <class Char>
DWORD deliverMessage(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    // The check also applies in the allocating case, where `buffer` is the place the block pointer
    // is written to.
    if (buffer == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, 0u);
    }
    const DWORD length = static_cast<DWORD>(text.size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The block holds at least the text plus its terminator, or `size` units if that is more.
        // For "Access is denied." with its line break (19 units) and a size of 0, 20 units are
        // allocated.
        const SIZE_T units = std::max<SIZE_T>(static_cast<SIZE_T>(length) + 1, size);
        Char* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
        if (block == nullptr) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, 0u);
        }
        std::copy(text.begin(), text.end(), block);
        block[length] = 0;
        *reinterpret_cast<Char**>(buffer) = block;
    } else {
        // The terminator needs room as well: the same 19-unit text fails with a size of 19 and
        // fits with a size of 20.
        if (size <= length) {
            return fail(ERROR_INSUFFICIENT_BUFFER, 0u);
        }
        std::copy(text.begin(), text.end(), buffer);
        buffer[length] = 0;
    }
    ::SetLastError(ERROR_SUCCESS);
    return length;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
    std::string text;
    if (!systemMessage(flags, messageId, text)) {
        return 0;
    }
    return deliverMessage<char>(flags, text, buffer, size);
}

// The UTF-8 table text is converted to UTF-16 before delivery, so `size` and the returned length
// count UTF-16 units.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    std::string text;
    if (!systemMessage(flags, messageId, text)) {
        return 0;
    }
    return deliverMessage<char16_t>(flags, toUtf16(text), buffer, size);
}

// --- Local memory ----------------------------------------------------------------------------

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // A request for zero bytes still gets a one-byte block, so success always returns a non-null
    // pointer. Only LMEM_ZEROINIT is honoured; the returned HLOCAL is the block pointer itself.
    void* block = (flags & LMEM_ZEROINIT) ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HLOCAL>(nullptr));
    }
    return block;
}

// Passing null is allowed, since std::free ignores it. The function always returns null, which is
// the Windows success result.
HLOCAL LocalFree(HLOCAL block) {
    std::free(block);
    return nullptr;
}
