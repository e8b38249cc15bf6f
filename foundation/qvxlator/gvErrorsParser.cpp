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
#include "foundation/qvtxu/Utf.h"
#include "foundation/qvxlator/qvxlator_internal.h"
#include "platform/win32/win32.h"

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

// An explanation file opened for reading in text mode, as the C run-time reads one: CR LF reads
// as LF and a CTRL+Z byte ends the text. It is read with the system's file calls, not through a C
// stream: making or closing a stream waits for the C library's lock of its list of streams, which
// the application may hold for as long as it likes (a fflush(NULL) that waits for one of its own
// streams), and a failing call looks its text up here.
class ExplanationFile {
public:
    // Opens the file sharing reading and writing with others.
    explicit ExplanationFile(const WCHAR* path) noexcept
        : file_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~ExplanationFile() {
        if (isOpen()) {
            CloseHandle(file_);
        }
    }
    ExplanationFile(const ExplanationFile&) = delete;
    ExplanationFile& operator=(const ExplanationFile&) = delete;

    bool isOpen() const noexcept { return file_ != INVALID_HANDLE_VALUE; }

    // Reads one line as fgets does (at most 1023 bytes, through the line feed); false at the end
    // of the text.
    bool readLine(char (&line)[kLineBuffer]) noexcept {
        int length = 0;
        while (length + 1 < kLineBuffer) {
            const int c = next();
            if (c < 0) {
                break;
            }
            line[length++] = static_cast<char>(c);
            if (c == '\n') {
                break;
            }
        }
        line[length] = '\0';
        return length > 0;
    }

private:
    // The next byte of the text, or -1 at its end.
    int next() noexcept {
        const int c = ended_ ? -1 : peekRaw();
        if (c < 0 || c == '\x1A') {
            ended_ = true;
            return -1;
        }
        ++position_;
        if (c == '\r' && peekRaw() == '\n') {
            ++position_;
            return '\n';
        }
        return c;
    }

    // The next byte of the file without taking it, or -1 at its end (or when it cannot be read).
    int peekRaw() noexcept {
        if (position_ == length_) {
            DWORD got = 0;
            if (!ReadFile(file_, buffer_, sizeof buffer_, &got, nullptr) || got == 0) {
                return -1;
            }
            position_ = 0;
            length_ = got;
        }
        return static_cast<unsigned char>(buffer_[position_]);
    }

    HANDLE file_;
    char buffer_[4096];
    DWORD position_ = 0;
    DWORD length_ = 0;
    bool ended_ = false;
};

// The part of a file after its two header lines. Returns with the description in `out`.
void parseDocument(ExplanationFile& file, std::int32_t code, qvtpl::BasicString& out, qverr::Status& status) {
    char line[kLineBuffer];
    while (file.readLine(line)) {
        if (line[0] == '\0') {
            raiseBadFile(status, "Bad explanation file. Unidentified section heading !", QVERR_SOURCE_LOCATION());
            return;
        }
        if (beginsWith(line, kDocumentClose)) {
            return;
        }
        if (beginsWith(line, kCommentOpen)) {
            while (!beginsWith(line, kCommentClose) && file.readLine(line)) {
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
        while (file.readLine(line)) {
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
    ExplanationFile file(widePath.c_str());
    if (!file.isOpen()) {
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
    if (!file.readLine(line) || !beginsWith(line, kXmlDeclaration)) {
        return;  // no explanation file: ignored
    }
    if (!file.readLine(line) || !beginsWith(line, kDocumentOpen)) {
        return;
    }
    parseDocument(file, code, out, status);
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
