/*
 * Prepares error-explanation files in a test's platform root and converts UTF-8 text into Windows
 * code pages. setSharedDir names the shared folder in the registry and creates its "errors" folder
 * on the host; installErrorFiles builds on it and copies the language folders from the source tree
 * there. toCodePage goes from UTF-8 to UTF-16 and on into the code page, calling each conversion
 * once to size its output and once to fill it.
 */
#include "tests/support/errorfiles.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/win32/layer/root.h"
#include "platform/win32/testing/registry_writer.h"
#include "platform/win32/win32.h"

namespace qvtest {

std::string setSharedDir(const std::string& windowsPath) {
    qvplatform::testing::setRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Common\\Installer",
                                           "QVSHAREDDIR", windowsPath);
    // The Windows path is mapped to a host path before the folder is created.
    const std::string errors = qvplatform::hostPath(windowsPath + "\\errors");
    qvplatform::makeDirectories(errors);
    return errors;
}

std::string installErrorFiles(const std::string& sharedWindowsPath) {
    const std::string errors = setSharedDir(sharedWindowsPath);
    const std::filesystem::path source = std::filesystem::path(QV_SOURCE_DIR) / "platform" / "standins" / "errors";
    // Only folders are copied, each recursively and overwriting existing files, so a second
    // install replaces the first; plain files at the top are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        if (entry.is_directory()) {
            std::filesystem::copy(entry.path(), std::filesystem::path(errors) / entry.path().filename(),
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
        }
    }
    return errors;
}

std::string toCodePage(const std::string& utf8, unsigned codePage) {
    if (utf8.empty()) {
        return std::string();
    }
    // With MB_ERR_INVALID_CHARS, invalid UTF-8 makes this count zero.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                          nullptr, 0);
    std::vector<WCHAR> wide(static_cast<std::size_t>(units));
    // Empty input returned early, so zero units here means the input was not UTF-8.
    if (units == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                          wide.data(), units) != units) {
        throw std::runtime_error("not UTF-8");
    }
    const int bytes = WideCharToMultiByte(codePage, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    BOOL usedDefault = FALSE;
    // usedDefault is set when a character has no equivalent in the code page, for example Hangul
    // into 1252, so a lossy conversion throws instead of returning default characters.
    if (bytes == 0 ||
        WideCharToMultiByte(codePage, 0, wide.data(), units, &out[0], bytes, nullptr, &usedDefault) != bytes ||
        usedDefault) {
        throw std::runtime_error("cannot convert into code page " + std::to_string(codePage));
    }
    return out;
}

}  // namespace qvtest
