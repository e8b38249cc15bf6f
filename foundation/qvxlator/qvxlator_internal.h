// Internals of the translators: the folder listing and the error-explanation files that the
// built-in translator "qvxlator_default" reads.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvxlator/qvxlator.h"
#include "platform/win32/win32.h"

namespace qvxlator {

// One entry of a folder listing.
struct DirectoryEntry {
    qvtpl::BasicString fullPath;  // folder + "\" + name
    qvtpl::BasicString name;
    // Into `name`: after its last ".", or the empty text at its end.
    const char* extension = "";
    bool isDirectory = false;
    bool isRegularFile = false;
};

// A listing of one folder with the C run-time's conventions: the operations return 0, or -1
// with errno set.
class DirectoryReader {
public:
    DirectoryReader() noexcept = default;
    ~DirectoryReader() { close(); }
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // Starts listing the folder `path` (UTF-8). EINVAL for an empty path, ENAMETOOLONG for a
    // path above 4093 bytes, ENOMEM when memory is lacking, ENOENT when the listing cannot start
    // (a missing folder included).
    int open(const char* path);
    // Whether there is a current entry.
    bool hasEntry() const noexcept { return hasEntry_; }
    // Describes the current entry. ENOMEM, or ENAMETOOLONG when the name has 256 bytes or more
    // or the full path 4096 or more.
    int read(DirectoryEntry& entry);
    // Advances; the end of the listing gives 0 and no current entry. Any other failure closes
    // the reader and gives EIO.
    int next();
    void close() noexcept;

private:
    qvtpl::BasicString path_;
    HANDLE search_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_ = {};
    bool hasEntry_ = false;
};

// The folder of a language code below the explanation folder ("English" ... "ChineseS"), or
// null for a code outside 0..5.
const char* languageFolderName(std::int32_t languageCode) noexcept;

// The description of `code` in the explanation files of the folder `dir` + "\" + the language's
// folder, then of `dir` itself, as the bytes stored (in the language's code page). Stops at the
// first error or description. -52005 for a language code outside 0..5; a missing language
// folder is an error, so `dir` itself is searched only when the language folder exists and held
// no description. `out` stays empty when nothing describes the code.
void findDescription(const char* dir, std::int32_t code, std::int32_t languageCode, qvtpl::BasicString& out,
                     qverr::Status& status);

// The same for one folder: its regular files with the extension "txt" or "err", in listing
// order; the first that holds a non-empty description wins.
void searchFolder(const char* folder, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status);

// The description of `code` in one explanation file, without its final line breaks; empty when
// the file holds none (or is no explanation file).
void parseExplanationFile(const char* path, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status);

// The number at the start of an entry's opening line, as the C conversion "%i" reads it but in
// 64 bits, wrapped to 32: "0xBFFA4000" and "-1074118656" are the same code. Returns what sscanf
// would: 1 with the number, 0 when no number starts there, -1 when the text ends first.
int readEntryCode(const char* text, std::int32_t& code) noexcept;

// The built-in translator's function table (one constant table shared by every session).
XlatorOps* defaultXlatorOps() noexcept;

}  // namespace qvxlator
