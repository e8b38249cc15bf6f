// Error-explanation files in a test's platform root.
//
// The system reads them below the shared folder that the registry value "QVSHAREDDIR" (under
// HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\Common\Installer) names: <shared folder>\errors\<language>.
#pragma once

#include <string>

namespace qvtest {

// The shared folder used by default: a Windows path of the root.
inline constexpr const char* kDefaultSharedDir = "\\Quorvane\\Shared";

// Writes "QVSHAREDDIR" with `windowsPath` and returns the host path of its "errors" folder
// (created).
std::string setSharedDir(const std::string& windowsPath = kDefaultSharedDir);

// Installs the project's error-explanation files (platform/standins/errors: one folder per
// language) into the shared folder's "errors" folder and names the shared folder in the
// registry. Returns the host path of the "errors" folder.
std::string installErrorFiles(const std::string& sharedWindowsPath = kDefaultSharedDir);

// The UTF-8 text converted into a Windows code page (1252, 932, 949, 936) as the platform layer
// converts it; throws std::runtime_error when the conversion fails.
std::string toCodePage(const std::string& utf8, unsigned codePage);

}  // namespace qvtest
