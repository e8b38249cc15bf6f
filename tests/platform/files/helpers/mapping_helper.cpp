// Helper process of the file-mapping tests: maps a file of the test's root and reads and writes
// its bytes on request, one command a line on its standard input, one answer a line.
//
//   map PATH SIZE     open the file (created when missing), map SIZE bytes read/write -> "mapped"
//   write OFFSET TEXT copy TEXT into the view at OFFSET                                 -> "ok"
//   read OFFSET N     the N bytes at OFFSET, each as two hex digits                      -> "hex..."
//   pid               _getpid()                                                         -> "<pid>"
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    unsigned char* view = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "map") {
            std::string path;
            DWORD size = 0;
            in >> path >> size;
            HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, 0, nullptr);
            HANDLE mapping = file == INVALID_HANDLE_VALUE
                                 ? nullptr
                                 : CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
            view = mapping == nullptr ? nullptr
                                      : static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            say(view != nullptr ? "mapped" : "failed " + std::to_string(GetLastError()));
        } else if (command == "write" && view != nullptr) {
            size_t offset = 0;
            std::string text;
            in >> offset >> text;
            std::memcpy(view + offset, text.data(), text.size());
            say("ok");
        } else if (command == "read" && view != nullptr) {
            size_t offset = 0;
            size_t count = 0;
            in >> offset >> count;
            std::string hex;
            char digits[3];
            for (size_t i = 0; i < count; ++i) {
                std::snprintf(digits, sizeof digits, "%02x", view[offset + i]);
                hex += digits;
            }
            say(hex);
        } else if (command == "pid") {
            say(std::to_string(_getpid()));
        } else {
            say("?");
        }
    }
    return 0;
}
