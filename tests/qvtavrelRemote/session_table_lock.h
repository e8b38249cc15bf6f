// Whether some process holds the machine-wide session table's lock, as another process sees it.
#pragma once

#include "foundation/qvfilo/internal/FileLockImpl.h"
#include "platform/win32/win32.h"
#include "qvkord/SessionInformation.h"
#include "qvkord/utilities/kordFolder.h"

#include <cstdio>
#include <string>

namespace qvtest {

// One try of the exclusive lock of the table's lock file, without waiting: "free" when it was
// granted (and given back at once), "held" when refused, "unknown" when the file or the try
// failed.
inline std::string sessionTableLock() {
    qverr::Status status;
    const std::string name = std::string(qvkord::kSessionInformationName) + "Mutex";
    std::FILE* file = qvkord::openLockFile(name.c_str(), status);
    if (file == nullptr) {
        return "unknown";
    }
    std::string state = "unknown";
    {
        qvfilo::FileLockImpl lock(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), status);
        if (lock.tryLockExclusive(status)) {
            lock.unlock();
            state = "free";
        } else if (!status.isError()) {
            state = "held";
        }
    }
    std::fclose(file);
    return state;
}

}  // namespace qvtest
