// Platform layer internals: the root folder that stands for one machine.
//
// Everything the layer keeps on disk (the mapped file system, the registry, the system and the
// common application-data folders) lives below the root, and every machine-wide name the layer
// creates (abstract sockets, named semaphores and mutexes) starts with a prefix derived from the
// root's real path. Two processes with the same root share one "machine"; tests running side by
// side with different roots never meet each other's objects.
//
// The root is QVPLATFORM_ROOT when set (read by the layer only), else /tmp/qvplatform. It is read
// once per process, on first use.
#pragma once

#include <string>

namespace qvplatform {

// The root folder's real path (created when missing).
const std::string& rootDir();

// A short token unique to the root ("qv" and 16 hex digits), the prefix of machine-wide names.
const std::string& objectNamespace();

// The same two as C strings once they are known (nullptr before their first use), for a forked
// child that may not allocate: every file and socket of the layer is made after they are known.
const char* knownRootDir() noexcept;
const char* knownObjectNamespace() noexcept;

// Maps a Windows path onto the root: "\a\b" -> <root>/a/b, "C:\a\b" -> <root>/C/a/b; a relative
// path keeps being relative, with '/' separators.
std::string hostPath(const std::string& windowsPath);

// Windows paths of the standard folders (as SHGetFolderPathW gives them) and their host paths.
extern const char* const kSystemFolderWindowsPath;         // "\Windows\System32"
extern const char* const kCommonAppDataFolderWindowsPath;  // "\ProgramData"
std::string systemDir();
std::string commonAppDataDir();
// The file-backed registry.
std::string registryDir();

// Creates a host folder and its parents; true when it exists afterwards.
bool makeDirectories(const std::string& hostFolder);

}  // namespace qvplatform
