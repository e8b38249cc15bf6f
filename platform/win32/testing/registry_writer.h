// Writing the layer's registry, for tests and the demo (the system itself never writes it).
//
// On-disk format, below qvplatform::registryDir() (<root>/registry):
//   <hive>/                  one folder per hive: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,
//                            HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_CONFIG
//   <hive>/<k1>/<k2>/...     one folder per key on the path "k1\k2\..."
//   <key folder>/@<name>     one file per value of the key; "@" alone is the default value
// Key and value names are stored in lower case (ASCII letters), which makes lookups ignore case
// as Windows does; every byte other than a-z, 0-9, space and - _ . { } ( ) is written as %XX
// (upper-case hex), and so is a leading '.' of a key name, so that no name is "." or ".." and
// no key folder can be taken for a value file. Bytes from 0x80 up (UTF-8) are kept as they are.
// A value file holds one header line "QVREG 1 <type in decimal>\n" followed by the value's bytes
// exactly as RegQueryValueEx returns them (strings in UTF-16LE with their terminator).
// Files are replaced by rename, so a reader never sees half a value.
#pragma once

#include "platform/win32/win32_registry.h"

#include <string>

namespace qvplatform {
namespace testing {

// Each function creates missing keys and throws std::runtime_error when it cannot write.
// `key` is a key path like "SOFTWARE\Quorvane\Common\Installer"; names are UTF-8.

// A REG_SZ (or REG_EXPAND_SZ) value: the text in UTF-16LE followed by a terminator.
void setRegistryString(HKEY hive, const std::string& key, const std::string& valueName, const std::string& value,
                       DWORD type = REG_SZ);
void setRegistryDword(HKEY hive, const std::string& key, const std::string& valueName, DWORD value);
// Any type with the given bytes, stored as they are.
void setRegistryValue(HKEY hive, const std::string& key, const std::string& valueName, DWORD type,
                      const std::string& bytes);
void createRegistryKey(HKEY hive, const std::string& key);
// Return false when there was nothing to delete; a key goes with all its values and subkeys.
bool deleteRegistryValue(HKEY hive, const std::string& key, const std::string& valueName);
bool deleteRegistryKey(HKEY hive, const std::string& key);

}  // namespace testing
}  // namespace qvplatform
