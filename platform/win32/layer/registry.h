// Platform layer internals: where registry keys and values live on disk (the format is described
// in platform/win32/testing/registry_writer.h).
#pragma once

#include "platform/win32/win32_registry.h"

#include <string>
#include <vector>

namespace qvplatform {

// The folder of a predefined hive, or empty for any other handle.
std::string hiveFolder(HKEY hive);
// Splits "a\b\c" into its names; false for a path that starts with a backslash. Empty names
// (doubled or trailing backslashes) are skipped.
bool splitKeyPath(const std::string& path, std::vector<std::string>& names);
// The file-system name of a key (as a folder) or of a value (as a file, with its "@" prefix).
std::string encodeKeyName(const std::string& name);
std::string encodeValueName(const std::string& name);

constexpr const char* kRegistryValueHeader = "QVREG 1 ";

}  // namespace qvplatform
