// Helper process of the named-object tests: does one thing with a named semaphore or mutex,
// reports on its standard output, and ends (or waits to be killed).
//
//   [--root DIR] semaphore-hold NAME INITIAL   create, print "ready <last error>", wait to be killed
//   semaphore-release NAME COUNT               open, release, print "released <previous>"
//   semaphore-take NAME TIMEOUT                open, wait, print "wait <result>"; exit 0 when taken
//   mutex-own NAME                             create (or open) and own, print "owned <last error of
//                                              the create>", wait to be killed
//   mutex-own-and-exit NAME                    create owned, print "owned ...", exit without releasing
//   mutex-wait NAME TIMEOUT                    open, wait, print "wait <result>", release if taken
//   semaphore-churn NAME TIMES                 open, take and give back a unit TIMES times, print "done"
//   mutex-count NAME TIMES FILE                open, add 1 to the number in FILE TIMES times under the
//                                              mutex, print "done"
//   sleep                                      print "ready", wait to be killed
//   exit CODE                                  exit with CODE
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "tests/support/helper_lines.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

using qvtest::say;
using qvtest::waitToBeKilled;

HANDLE openSemaphore(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    if (h == nullptr) {
        say("open-failed " + std::to_string(GetLastError()));
        std::exit(2);
    }
    return h;
}

}  // namespace

// Adds 1 to the decimal counter in `file`, `times` times, each time under the mutex.
static bool addUnderMutex(HANDLE mutex, const std::string& file, long times) {
    for (long n = 0; n < times; ++n) {
        if (WaitForSingleObject(mutex, qvtest::kHelperGuardMs) != WAIT_OBJECT_0) {
            return false;
        }
        long value = 0;
        if (FILE* f = std::fopen(file.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &value) != 1) {
                value = -1000000;
            }
            std::fclose(f);
        }
        FILE* f = std::fopen(file.c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        std::fprintf(f, "%ld\n", value + 1);
        std::fclose(f);
        if (!ReleaseMutex(mutex)) {
            return false;
        }
    }
    return true;
}

int main(int argc, char** argv) {
    int i = 1;
    if (argc > 2 && std::string(argv[1]) == "--root") {
        // Before the platform layer is used: this process runs on another "machine".
        ::setenv("QVPLATFORM_ROOT", argv[2], 1);
        i = 3;
    }
    if (i >= argc) {
        return 64;
    }
    const std::string command = argv[i];
    const std::string name = i + 1 < argc ? argv[i + 1] : "";
    const std::string arg = i + 2 < argc ? argv[i + 2] : "0";
    const long number = std::strtol(arg.c_str(), nullptr, 10);

    if (command == "semaphore-hold") {
        HANDLE h = CreateSemaphoreA(nullptr, static_cast<LONG>(number), 10, name.c_str());
        say((h != nullptr ? "ready " : "create-failed ") + std::to_string(GetLastError()));
        waitToBeKilled();
    }
    if (command == "semaphore-release") {
        HANDLE h = openSemaphore(name);
        LONG previous = -1;
        if (!ReleaseSemaphore(h, static_cast<LONG>(number), &previous)) {
            say("release-failed " + std::to_string(GetLastError()));
            return 1;
        }
        say("released " + std::to_string(previous));
        return 0;
    }
    if (command == "semaphore-take") {
        HANDLE h = openSemaphore(name);
        say("waiting");
        const DWORD r = WaitForSingleObject(h, static_cast<DWORD>(number));
        say("wait " + std::to_string(r));
        return r == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (command == "mutex-own" || command == "mutex-own-and-exit") {
        HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
        const DWORD created = GetLastError();
        // An existing mutex is not owned by its Create: take it.
        if (h != nullptr && created == ERROR_ALREADY_EXISTS &&
            WaitForSingleObject(h, qvtest::kHelperGuardMs) != WAIT_OBJECT_0) {
            say("not-owned");
            return 1;
        }
        say((h != nullptr ? "owned " : "create-failed ") + std::to_string(created));
        if (command == "mutex-own") {
            waitToBeKilled();
        }
        return 0;
    }
    if (command == "mutex-wait") {
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        if (h == nullptr) {
            say("open-failed " + std::to_string(GetLastError()));
            return 2;
        }
        say("waiting");
        const DWORD r = WaitForSingleObject(h, static_cast<DWORD>(number));
        say("wait " + std::to_string(r));
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
            ReleaseMutex(h);
        }
        return 0;
    }
    if (command == "semaphore-churn") {
        HANDLE h = openSemaphore(name);
        for (long n = 0; n < number; ++n) {
            if (WaitForSingleObject(h, qvtest::kHelperGuardMs) != WAIT_OBJECT_0 || !ReleaseSemaphore(h, 1, nullptr)) {
                say("churn-failed " + std::to_string(GetLastError()));
                return 1;
            }
        }
        say("done");
        return 0;
    }
    if (command == "mutex-count") {
        // Adds `number` to the counter in FILE, one read-modify-write per ownership of the mutex.
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        const std::string file = i + 3 < argc ? argv[i + 3] : "";
        if (h == nullptr || !addUnderMutex(h, file, number)) {
            say("count-failed");
            return 1;
        }
        say("done");
        return 0;
    }
    if (command == "sleep") {
        say("ready");
        waitToBeKilled();
    }
    if (command == "exit") {
        return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
    }
    return 64;
}
