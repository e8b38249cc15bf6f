/*
 * Builds paths in the kord folder under the common application-data folder, creating missing
 * folders on the way, and opens the lock files of machine-wide objects as shared C streams.
 * getKordFolder makes the folder with createFolderWithParents and drops that step's failures.
 * getKordFilePath adds a file name to the folder's path. openLockFile opens the file at that path
 * and reports a failed open together with the path and errno.
 */
#include "qvkord/utilities/kordFolder.h"

#include "foundation/qvhostq/stdpath.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtpl/Vector.h"
#include "foundation/qvtxu/Utf.h"
#include "platform/win32/win32.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvkord {

namespace {

constexpr const char* kKordSubPath = "\\Shared Memory\\kord";

void createOneFolder(const char* path, qverr::Status& status) {
    qvhostq::createDirectory(path, status, nullptr);
}

}  // namespace

void createFolderWithParents(const char* path, FolderCreator creator, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString work;
    work.assign(path, status);
    if (status.isError()) {
        return;
    }
    // Positions of the separators cut off on the way up, the last one cut first.
    qvtpl::Vector<std::size_t> cuts;
    // A separate status, so that the "missing parent" failures met on the way up never reach the
    // caller; any other failure is merged into the caller's status.
    qverr::Status scratch;
    creator(work.c_str(), scratch);
    std::size_t end = work.size();
    while (scratch.isError()) {
        if (scratch.code() != qvploma::kResourceNotFound) {
            status.mergeFrom(scratch);
            return;
        }
        // Steps back to just after the last separator before `end`. For example, for "C:\A\B" with
        // `end` 6, `at` stops at 5, the cut is at 4, and "C:\A" is left.
        std::size_t at = end;
        while (at > 0 && work[at - 1] != '\\') {
            --at;
        }
        if (at == 0) {
            qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound", QVERR_SOURCE_LOCATION());
            return;
        }
        end = at - 1;
        cuts.pushBack(end, status);
        if (status.isError()) {
            return;
        }
        work[end] = '\0';
        // Cleared so that the next attempt starts from a clean status.
        scratch.release();
        creator(work.c_str(), scratch);
    }
    // Walks back down, restoring the last cut first, so that each level is created after its
    // parent. This time the caller's status is used, and the walk stops at the first failure.
    for (std::size_t i = cuts.size(); i > 0 && !status.isError(); --i) {
        work[cuts[i - 1]] = '\\';
        creator(work.c_str(), status);
    }
}

void getKordFolder(const char* subFolder, qvtpl::BasicString& path, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString folder;
    qvhostq::getCommonAppDataDir(qvtxu::StringTarget{folder, status}, status);
    folder.append(kKordSubPath, status);
    if (subFolder != nullptr && subFolder[0] != '\0') {
        folder.append("\\", status);
        folder.append(subFolder, status);
    }
    if (status.isError()) {
        return;
    }
    qverr::Status scratch;  // a folder that cannot be made shows when a file in it is opened
    createFolderWithParents(folder.c_str(), createOneFolder, scratch);
    // The built path is handed over even when creating the folder failed.
    path.swap(folder);
}

void getKordFilePath(const char* subFolder, const char* name, qvtpl::BasicString& path, qverr::Status& status) {
    getKordFolder(subFolder, path, status);
    path.append("\\", status);
    path.append(name, status);
}

std::FILE* openLockFile(const char* name, qverr::Status& status) {
    return openLockFile(name, OpenMode::createMissing, status);
}

std::FILE* openLockFile(const char* name, OpenMode mode, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    qvtpl::BasicString path;
    getKordFilePath(kLockFolder, name, path, status);
    if (status.isError()) {
        return nullptr;
    }
    std::FILE* stream = nullptr;
    // ENOMEM stands for a failed UTF-16 conversion, in which case no open is tried.
    int error = ENOMEM;
    if (char16_t* wide = qvtxu::utf8ToWide(path.c_str())) {
        // "wb" creates a missing file and truncates an existing one, while "r+b" fails on a
        // missing file. _SH_DENYNO lets every other opener share the file.
        stream = _wfsopen(wide, mode == OpenMode::existingOnly ? u"r+b" : u"wb", _SH_DENYNO);
        // errno is read at once, before free can change it.
        error = errno;
        std::free(wide);
    }
    if (stream == nullptr) {
        qverr::raiseWithOrderedData(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                                    QVERR_SOURCE_LOCATION())
            .appendElaboration("kVeskInvalidFileHandle")
            .appendStringUsage({qverr::kUsageTypeFilePath, path.c_str()})
            .appendInt32Usage("kVeskUsageTypeErrno", error);
    }
    return stream;
}

}  // namespace qvkord
