// System queries: the shared folder named in the registry, the shell's standard folders, the
// system's own folder below the common application-data folder, and the creation of one folder.
//
// Status conventions of the libraries: an operation does nothing when its status already holds
// an error, sets an error only into a good status and writes its results only on success.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtpl/Vector.h"
#include "foundation/qvtxu/Utf.h"

namespace qvhostq {

// Wide-character results: UTF-16 units; growing the vector fills the new units with zeros.
using WideBuffer = qvtpl::Vector<char16_t>;

// Where the shared folder is named: the value "QVSHAREDDIR" under this key of the local-machine
// hive, read through the 32-bit registry view. Nothing is ever written to the registry.
inline constexpr const char16_t* kSharedDirKey = u"SOFTWARE\\Quorvane\\Common\\Installer";
inline constexpr const char16_t* kSharedDirValue = u"QVSHAREDDIR";

// Shell folder ids.
inline constexpr int kFolderCommonAppData = 0x23;
inline constexpr int kFolderSystem = 0x25;

// The value of "QVSHAREDDIR" as stored, of any length (a stored terminator is part of the
// result; callers trim). -52006 ("qvplomaerr_resourceNotFound") when the key cannot be opened
// ("desc":"RegOpenKeyEx failed") or the value cannot be read ("desc":"RegQueryValue failed"),
// with the Windows error; reported on every call.
void getSharedDir(WideBuffer& out, qverr::Status& status);

// A shell folder (SHGetFolderPathW, current path): 260 units, the path followed by zeros
// (callers trim after converting). -52006 with the HRESULT ("desc":"SHGetFolderPathW failed").
void getFolderPath(int folderId, WideBuffer& out, qverr::Status& status);

// The common application-data folder in UTF-8, trimmed, followed by "\Quorvane", replacing the
// target string. `status` receives the folder lookup's failure (the target is then left empty),
// the target's own status its growth failures; callers may pass the same status twice.
void getCommonAppDataDir(qvtxu::StringTarget target, qverr::Status& status);

// Removes from the end every white-space character (space, \t, \n, \v, \f, \r), NUL character
// and backslash, then from the start every white-space character.
void trimPath(qvtpl::BasicString& text) noexcept;

// Creates one folder whose parent exists (default security). `existed`, when not null, tells
// whether the folder was already there (no error then). Failures: -52013
// ("qvplomaerr_objectNameCollision") when something other than a folder has the name, -52006
// ("qvplomaerr_resourceNotFound") when the parent is missing (callers create the parent first),
// -52008 ("qvplomaerr_osFault") for any other failure; each with the Windows error.
void createDirectory(const char* path, qverr::Status& status, bool* existed);

}  // namespace qvhostq
