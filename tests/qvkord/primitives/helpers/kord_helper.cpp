// Helper process of the cross-process primitive tests: holds machine-wide objects of the test's
// root and works on them on request, one command a line on its standard input, one answer a line.
//
//   open NAME SIZE     open shared memory NAME (openSharedMemoryMapping under its mutex)
//                      -> "first <0|1> zeros <0|1> <code>"
//   write OFFSET TEXT  copy TEXT into the memory at OFFSET                        -> "ok"
//   lock NAME          lock the cross-process mutex NAME (made on first use)     -> "locked <code>"
//   unlock NAME        unlock it one level                                        -> "unlocked"
//   release NAME       release the semaphore NAME once                            -> "released <code>"
#include "qvkord/utilities/CrossProcessSemaphore.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "qvkord/utilities/sharedMem.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::map<std::string, std::unique_ptr<qvkord::MutexCrossProcess>> mutexes;
    qvkord::SharedMemoryMapping memory;
    std::unique_ptr<qvkord::MutexCrossProcess> memoryMutex;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        std::string name;
        in >> command >> name;
        qverr::Status status;
        if (command == "open") {
            std::uint64_t size = 0;
            in >> size;
            memoryMutex = std::make_unique<qvkord::MutexCrossProcess>((name + "Mutex").c_str(), status);
            qvkord::ScopedLock guard(*memoryMutex, status);
            const bool first = qvkord::openSharedMemoryMapping(size, (name + "SharedMemory").c_str(), memory, status);
            bool zeros = memory.view != nullptr;
            for (std::uint64_t i = 0; zeros && i < size; ++i) {
                zeros = static_cast<unsigned char*>(memory.view)[i] == 0;
            }
            say("first " + std::to_string(first) + " zeros " + std::to_string(zeros) + " " +
                std::to_string(status.code()));
        } else if (command == "write") {
            std::string text;
            in >> text;
            std::memcpy(static_cast<char*>(memory.view) + std::stoul(name), text.data(), text.size());
            say("ok");
        } else if (command == "lock") {
            auto& mutex = mutexes[name];
            if (!mutex) {
                mutex = std::make_unique<qvkord::MutexCrossProcess>(name.c_str(), status);
            }
            mutex->lock(status);
            say("locked " + std::to_string(status.code()));
        } else if (command == "unlock") {
            mutexes[name]->unlock();
            say("unlocked");
        } else if (command == "release") {
            qvkord::CrossProcessSemaphore semaphore(name.c_str(), status);
            semaphore.release();
            say("released " + std::to_string(status.code()));
        } else {
            say("?");
        }
    }
    qverr::Status status;
    qvkord::closeSharedMemoryMapping(memory, status);
    return 0;
}
