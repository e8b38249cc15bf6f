// Helper process of the device-finder tests: looks devices up in the test's root and adds
// identifiers to the machine-wide table, one command a line on its standard input, one answer a
// line.
//
//   find NAME        the lookup with the not-found code 0xBFFA4000 -> "<found 0|1> <id> <code>"
//   fill N FIRST     identifiers for N GUIDs whose first field counts from FIRST
//                    -> "<last id> <code>"
#include "qvkord/DeviceFinder.h"
#include "qvkord/DeviceManagement.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        qverr::Status status;
        if (command == "find") {
            std::string name;
            in >> name;
            std::int32_t id = 0;
            std::uint32_t product = 0;
            std::int32_t expert = -1;
            const bool found = qvkord::DeviceFinder::findDevice(name.c_str(), id, product, expert,
                                                                static_cast<std::int32_t>(0xBFFA4000u), status,
                                                                qvkord::kDeviceFinderExperts);
            std::printf("%d %d %d\n", found ? 1 : 0, id, status.code());
        } else if (command == "fill") {
            std::uint32_t count = 0;
            std::uint32_t first = 0;
            in >> count >> first;
            std::int32_t id = 0;
            for (std::uint32_t i = 0; i < count && !status.isError(); ++i) {
                GUID guid{first + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
                id = qvkord::getDeviceIdForGuid(guid, status);
            }
            std::printf("%d %d\n", id, status.code());
        } else {
            std::printf("unknown\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
