#include "qvkord/utilities/ProcessChecker.h"

#include "platform/win32/win32.h"

namespace qvkord {

bool ProcessChecker::isProcessAlive(std::int32_t processId, qverr::Status& status) {
    if (status.isError()) {
        return true;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
    if (process != nullptr) {
        DWORD exitCode = 0;
        const BOOL read = GetExitCodeProcess(process, &exitCode);
        const DWORD error = GetLastError();
        CloseHandle(process);
        if (read) {
            return exitCode == STILL_ACTIVE;
        }
        SetLastError(error);
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_PARAMETER:  // the usual answer for an id that names no process
        return false;
    default:  // access denied and anything else: alive when in doubt
        return true;
    }
}

std::int32_t ProcessChecker::currentProcessId() {
    return _getpid();
}

}  // namespace qvkord
