/*
 * A code replaces success, an error replaces a warning, and nothing replaces an error. A full-size
 * record also stores the raising component, file and line.
 */
#include "foundation/qvploma/tStatus.h"

#include <cstring>

namespace nQVPLOMAS100 {

bool tStatus::setCode(std::int32_t newCode, const char* raisingComponent, const char* raisingFile,
                      std::int32_t raisingLine) noexcept {
    // For example, a record holding warning 3 takes error -1 but refuses warning 4. Once it holds
    // -1, it refuses everything.
    const bool taken = (code == 0 && newCode != 0) || (code > 0 && newCode < 0);
    if (!taken) {
        return false;
    }
    code = newCode;
    if (size < kFullSize) {
        return true;
    }
    const char* const componentText = raisingComponent != nullptr ? raisingComponent : "";
    size_t componentLength = 0;
    while (componentLength < kComponentLength && componentText[componentLength] != '\0') {
        ++componentLength;
    }
    std::memcpy(component, componentText, componentLength);
    component[componentLength] = '\0';

    const char* const fileText = raisingFile != nullptr ? raisingFile : "";
    const size_t fileLength = std::strlen(fileText);
    if (fileLength <= kFileLength) {
        std::memcpy(file, fileText, fileLength + 1);
    } else {
        // Both ends of a long path say the most: its root and its file name.
        constexpr size_t kHalf = (kFileLength - 2) / 2;
        std::memcpy(file, fileText, kHalf);
        std::memcpy(file + kHalf, "..", 2);
        std::memcpy(file + kHalf + 2, fileText + fileLength - kHalf, kHalf);
        file[kFileLength] = '\0';
    }
    line = raisingLine;
    extension = 0;
    return true;
}

}  // namespace nQVPLOMAS100
