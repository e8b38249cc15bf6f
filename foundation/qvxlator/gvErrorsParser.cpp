// The error-explanation files.
//
// One folder per language ("English" ... "ChineseS") below the explanation folder, which may
// hold files of its own. A file is read line by line in text mode (CR LF reads as LF; a line
// longer than 1023 bytes is read as several lines); tags are compared without regard to ASCII
// case and only at the very start of a line:
//
//   <?xml version="1.0"...              first line, else the file is ignored
//   <qvdocument>                        second line, else the file is ignored
//   <qverror code="-1074118656">        opens an entry (the code read as "%i" does, in 64 bits
//   description line(s)                 wrapped to 32); every line up to the closing tag is the
//   </qverror>                          description, each with its line feed
//   <qvcomment> ... </qvcomment>        skipped, from the opening line to the closing line
//   </qvdocument>                       ends the document
//
// Every other line is skipped. The description bytes are in the code page of the language
// searched for.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/qvploma/Errors.h"
#include "foundation/qvploma/Guards.h"
#include "foundation/qvtxu/Utf.h"
#include "foundation/qvxlator/qvxlator_internal.h"

namespace qvxlator {

namespace {

constexpr int kLineBuffer = 1024;  // a line of at most 1023 bytes and its terminator

constexpr const char kXmlDeclaration[] = "<?xml version=\"1.0\"";
constexpr const char kDocumentOpen[] = "<qvdocument>";
constexpr const char kDocumentClose[] = "</qvdocument>";
constexpr const char kEntryOpen[] = "<qverror code=\"";
constexpr const char kEntryClose[] = "</qverror>";
constexpr const char kCommentOpen[] = "<qvcomment>";
constexpr const char kCommentClose[] = "</qvcomment>";

const char* const kLanguageFolders[kLanguageCount] = {"English", "French", "German",
                                                      "Japanese", "Korean", "ChineseS"};

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `line` begins with the tag `N - 1` characters long, without regard to ASCII case.
template <std::size_t N>
bool beginsWith(const char* line, const char (&tag)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (lowerAscii(line[i]) != lowerAscii(tag[i])) {
            return false;  // also at the line's terminator
        }
    }
    return true;
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void raiseBadFile(qverr::Status& status, const char* debug, const qverr::SourceLocation& location) {
    if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound", location)) {
        status.rootWriter().enterObject("qvxlator_debug").writeString("debug", debug);
    }
}

// Reads one line; false at the end of the file.
bool readLine(std::FILE* file, char (&line)[kLineBuffer]) {
    return std::fgets(line, kLineBuffer, file) != nullptr;
}

// The part of a file after its two header lines. Returns with the description in `out`.
void parseDocument(std::FILE* file, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status) {
    char line[kLineBuffer];
    while (readLine(file, line)) {
        if (line[0] == '\0') {
            raiseBadFile(status, "Bad explanation file. Unidentified section heading !", QVERR_SOURCE_LOCATION());
            return;
        }
        if (beginsWith(line, kDocumentClose)) {
            return;
        }
        if (beginsWith(line, kCommentOpen)) {
            while (!beginsWith(line, kCommentClose) && readLine(file, line)) {
            }
            continue;
        }
        if (!beginsWith(line, kEntryOpen)) {
            continue;
        }
        std::int32_t entryCode = 0;
        const int converted = readEntryCode(line + sizeof kEntryOpen - 1, entryCode);
        if (converted != 1) {
            if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                             QVERR_SOURCE_LOCATION())) {
                status.rootWriter()
                    .enterObject("qvxlator_debug")
                    .writeString("debug", "Could not successfully read the status data!")
                    .writeInt("sscanf", converted);
            }
            return;
        }
        const bool wanted = entryCode == code;
        bool closed = false;
        while (readLine(file, line)) {
            if (beginsWith(line, kEntryClose)) {
                closed = true;
                break;
            }
            if (wanted) {
                out.append(line, status);
                if (status.isError()) {
                    return;
                }
            }
        }
        if (!closed) {
            raiseBadFile(status, "Bad explanation file. Could not find the end of the status code definition !",
                         QVERR_SOURCE_LOCATION());
            return;
        }
        if (wanted) {
            qvtpl::BasicString::size_type end = out.size();
            while (end > 0 && (out[end - 1] == '\r' || out[end - 1] == '\n')) {
                --end;
            }
            out.erase(end, out.size() - end);
            return;
        }
    }
}

}  // namespace

const char* languageFolderName(std::int32_t languageCode) noexcept {
    return static_cast<std::uint32_t>(languageCode) < static_cast<std::uint32_t>(kLanguageCount)
               ? kLanguageFolders[languageCode]
               : nullptr;
}

int readEntryCode(const char* text, std::int32_t& code) noexcept {
    const char* p = text;
    while (isCSpace(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return -1;
    }
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 0);  // decimal, octal with 0, hexadecimal with 0x
    if (end == p) {
        return 0;
    }
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
    return 1;
}

void parseExplanationFile(const char* path, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status) {
    out.clear();
    if (status.isError()) {
        return;
    }
    qvtpl::WideString widePath;
    qvtxu::appendUtf8AsUtf16(path, path + std::strlen(path), qvtxu::WideTarget{widePath, status});
    if (status.isError()) {
        return;
    }
    // Shared for reading and writing: an installer may rewrite the files while they are read.
    crt::fcloseGuard file(_wfsopen(widePath.c_str(), u"rt", _SH_DENYNO));
    if (file.get() == nullptr) {
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            status.rootWriter()
                .enterObject("qvxlator_debug")
                .writeString("debug", "Could not open status explanations file")
                .writeString("path", path);
        }
        return;
    }
    char line[kLineBuffer];
    if (!readLine(file.get(), line) || !beginsWith(line, kXmlDeclaration)) {
        return;  // no explanation file: ignored
    }
    if (!readLine(file.get(), line) || !beginsWith(line, kDocumentOpen)) {
        return;
    }
    parseDocument(file.get(), code, out, status);
    if (status.isError()) {
        out.clear();
    }
}

void findDescription(const char* dir, std::int32_t code, std::int32_t languageCode, qvtpl::BasicString& out,
                     qverr::Status& status) {
    out.clear();
    if (status.isError()) {
        return;
    }
    const char* folderName = languageFolderName(languageCode);
    if (folderName == nullptr) {
        if (qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter",
                         QVERR_SOURCE_LOCATION())) {
            status.rootWriter()
                .enterObject("qvxlator_debug")
                .writeString("gverrorsparser", "invalid language")
                .writeInt("lang", languageCode);
        }
        return;
    }
    qvtpl::BasicString languageDir;
    languageDir.assign(dir, status);
    languageDir.pushBack('\\', status);
    languageDir.append(folderName, status);
    searchFolder(languageDir.c_str(), code, out, status);
    if (status.isError() || !out.empty()) {
        return;
    }
    searchFolder(dir, code, out, status);
}

}  // namespace qvxlator
