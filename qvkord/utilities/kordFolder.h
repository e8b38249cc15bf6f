// The kord folder that holds the files of every machine-wide object: the common
// application-data folder + "\Quorvane", then "\Shared Memory\kord", with the lock files in its
// sub-folder "lock" and the shared-memory files in its sub-folder "shm". Folders are created on
// first use and never deleted; the files of an object whose users come and go (a session's
// auto-close objects) are removed once nobody uses them. Paths are UTF-8 Windows paths.
#pragma once

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"

#include <cstdio>

namespace qvkord {

inline constexpr const char* kLockFolder = "lock";
inline constexpr const char* kSharedMemoryFolder = "shm";

// How a machine-wide object's files are opened: made when missing (the object's owner), or only
// when they exist (a party that talks to an object of somebody else and must not bring back, and
// leave behind, the files of one whose users have all gone).
enum class OpenMode { createMissing, existingOnly };

// Creates one folder whose parent exists; an existing folder is no error.
using FolderCreator = void (*)(const char* path, qverr::Status& status);

// Creates the folder `path` and every missing parent, level by level, with `creator` (which
// reports -52006 for a missing parent). A failure other than a missing parent is reported as the
// creator gave it; a path without any "\" left to shorten gives -52006.
void createFolderWithParents(const char* path, FolderCreator creator, qverr::Status& status);

// The kord folder, followed by "\" + `subFolder` unless it is empty, into `path`; the folder is
// created with its parents. Failures to create it are not reported (a later open of a file in it
// reports them); a failure to build the path is.
void getKordFolder(const char* subFolder, qvtpl::BasicString& path, qverr::Status& status);
// The path of the file `name` in the kord folder's `subFolder` (made as getKordFolder makes it).
void getKordFilePath(const char* subFolder, const char* name, qvtpl::BasicString& path, qverr::Status& status);

// Opens (creating or truncating) the lock file `name` in the kord folder's "lock" folder as a C
// stream for writing, shared with every other opener; with OpenMode::existingOnly only an
// existing file, for reading and writing, without truncating it. Null on failure (also a missing
// file), with -52006 ("qvplomaerr_resourceNotFound") and the path and the C run-time's errno in
// the status.
std::FILE* openLockFile(const char* name, qverr::Status& status);
std::FILE* openLockFile(const char* name, OpenMode mode, qverr::Status& status);

}  // namespace qvkord
