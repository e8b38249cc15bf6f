/*
 * Validates and walks zero-terminated JSON text in place and keeps no state between calls.
 * readValueImpl tries each alternative in turn: string, number, object, array, then the three
 * literals. It recurses through readContainer with a depth count, and each alternative records its
 * failure in its own Error, so the farthest one can be reported. findContainerEnd, findKey and
 * readValue are thin public wrappers over these readers. keyEquals and unescapeString share
 * decodeEscape to turn escapes into UTF-8 bytes, and readInt converts a validated number. Every
 * scan stops on the zero terminator, which fails each character test.
 */
#include "foundation/qverr/json/Reader.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/qverr/internal/Utf8Encode.h"

namespace qverr::json {

namespace {

// The error of a failed read: its kind and where it lies.
struct Error {
    // Zero kind with a null position means nothing was recorded; number and literal alternatives
    // never record, so they keep this state and lose the farthest-error choice in readValueImpl.
    std::uint64_t kind = 0;
    const char* position = nullptr;

    void set(std::uint64_t k, const char* p) {
        kind = k;
        position = p;
    }
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Four hexadecimal digits at p (all before `end`), or -1.
long readHex4(const char* p, const char* end) {
    if (end - p < 4) {
        return -1;
    }
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) {
            return -1;
        }
        // Accumulates big-endian hex, e.g. "00e9" gives 0*4096 + 0*256 + 14*16 + 9 = 233.
        v = v * 16 + h;
    }
    return v;
}

// Decodes the escape sequence at p (on its backslash) within [p, end) into UTF-8 bytes. Returns
// the position after it, or null; *count receives the byte count, *codePoint the code point.
const char* decodeEscape(const char* p, const char* end, char bytes[4], int* count,
                         std::uint32_t* codePoint) {
    // The backslash and the escape letter must both lie before `end`.
    if (end - p < 2 || p[0] != '\\') {
        return nullptr;
    }
    char c = 0;
    switch (p[1]) {
        case '"': c = '"'; break;
        case '/': c = '/'; break;
        case '\\': c = '\\'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            // Delegated so that a surrogate pair consumes both escapes (12 bytes); encodeUtf8
            // fills `bytes` and gives the count.
            const char* after = decodeUnicodeEscape(p, end, codePoint);
            if (after == nullptr) {
                return nullptr;
            }
            *count = internal::encodeUtf8(*codePoint, bytes);
            return after;
        }
        default:
            return nullptr;
    }
    // A short escape decodes to one byte whose value is also the code point, e.g. "\n" gives 10,
    // and consumes two input bytes.
    bytes[0] = c;
    *count = 1;
    *codePoint = static_cast<unsigned char>(c);
    return p + 2;
}

// Declared ahead because readContainer recurses into it.
const char* readValueImpl(const char* p, ValueInfo* info, int depth, Error& error);

const char* readString(const char* p, ValueInfo* info, Error& error) {
    if (*p != '"') {
        error.set(kErrorString, p);
        return nullptr;
    }
    const char* q = p + 1;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            break;
        }
        // The terminator is below 0x20, so an unclosed string reports kErrorString at the
        // terminator instead of reading past it.
        if (c < 0x20 || c == 0x7F) {  // raw control byte, or the end of the text
            error.set(kErrorString, q);
            return nullptr;
        }
        if (c == '\\') {
            // When the backslash is the last character, q[1] is the terminator; it fails every
            // test below and gives kErrorEscape.
            const char e = q[1];
            if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                e == 't') {
                q += 2;
                continue;
            }
            if (e == 'u') {
                // The digits lie before the terminator when all four are hexadecimal.
                bool ok = true;
                // Only the syntax is checked here; surrogate pairing is checked later by
                // decodeUnicodeEscape. The loop stops at the first non-hex byte, so a terminator
                // ends it before anything beyond it is read.
                for (int i = 2; i < 6 && ok; ++i) {
                    ok = hexValue(q[i]) >= 0;
                }
                if (ok) {
                    q += 6;
                    continue;
                }
            }
            error.set(kErrorEscape, q);
            return nullptr;
        }
        ++q;
    }
    // Length counts escaped bytes, e.g. the string "a\nb" written with a backslash escape gives
    // length 4.
    if (info != nullptr) {
        info->type = kTypeString;
        info->position = p + 1;
        info->length = static_cast<std::uint64_t>(q - (p + 1));
        info->isReal = false;
    }
    return q + 1;
}

// Records no error: a failure only lets the next alternative run. "-" alone is accepted, and
// "-1.5e3" gives length 6 with isReal set.
const char* readNumber(const char* p, ValueInfo* info) {
    const char* q = p;
    if (*q == '-') {
        ++q;
    } else if (!isDigit(*q)) {
        return nullptr;
    }
    while (isDigit(*q)) {
        ++q;
    }
    bool real = false;
    if (*q == '.') {
        real = true;
        ++q;
        while (isDigit(*q)) {
            ++q;
        }
    }
    if (*q == 'e' || *q == 'E') {
        real = true;
        ++q;
        // The exponent needs one sign or digit, so "1e" fails; the digits after a sign are
        // optional.
        if (*q == '+' || *q == '-' || isDigit(*q)) {
            ++q;
        } else {
            return nullptr;
        }
        while (isDigit(*q)) {
            ++q;
        }
    }
    if (info != nullptr) {
        info->type = kTypeNumber;
        info->position = p;
        info->length = static_cast<std::uint64_t>(q - p);
        info->isReal = real;
    }
    return q;
}

// Object and array share one reader: `open`/`close` are their brackets, `endKind` the error of
// a text that ends inside them (and of a missing opening bracket).
const char* readContainer(const char* p, ValueInfo* info, int depth, Error& error, bool object) {
    const char open = object ? '{' : '[';
    const char close = object ? '}' : ']';
    const std::uint64_t endKind = object ? kErrorObject : kErrorArray;
    // Depth is checked here as well, for findContainerEnd, which enters directly at depth 0.
    if (*p != open || depth >= kMaxDepth) {
        error.set(endKind, p);
        return nullptr;
    }
    // For "{ }" the loop is skipped and q already sits on the closing bracket.
    const char* q = skipWhiteSpace(p + 1);
    if (*q != close) {
        for (;;) {
            if (*q == '\0') {
                error.set(endKind, q);
                return nullptr;
            }
            if (object) {
                // Member names are validated but not reported.
                const char* r = readString(q, nullptr, error);
                if (r == nullptr) {
                    return nullptr;
                }
                q = skipWhiteSpace(r);
                if (*q == '\0') {
                    error.set(endKind, q);
                    return nullptr;
                }
                if (*q != ':') {
                    error.set(kErrorColon, q);
                    return nullptr;
                }
                q = skipWhiteSpace(q + 1);
                if (*q == '\0') {
                    error.set(endKind, q);
                    return nullptr;
                }
            }
            // Each nested level adds one, so the value readValueImpl reads at depth kMaxDepth
            // refuses a further container.
            const char* r = readValueImpl(q, nullptr, depth + 1, error);
            if (r == nullptr) {
                return nullptr;
            }
            q = skipWhiteSpace(r);
            if (*q == close) {
                break;
            }
            if (*q == ',') {
                q = skipWhiteSpace(q + 1);
                // E.g. "[1,]" gives kErrorTrailingComma at ']'.
                if (*q == close) {
                    error.set(kErrorTrailingComma, q);
                    return nullptr;
                }
                continue;
            }
            // A terminator means the text ended inside the container (endKind); any other byte,
            // e.g. the '2' of "[1 2]", is kErrorSeparator.
            error.set(*q == '\0' ? endKind : static_cast<std::uint64_t>(kErrorSeparator), q);
            return nullptr;
        }
    }
    if (info != nullptr) {
        info->type = object ? kTypeObject : kTypeArray;
        info->position = p;
        // Both brackets are counted: "[1]" gives 3.
        info->length = static_cast<std::uint64_t>(q + 1 - p);
        info->isReal = false;
    }
    return q + 1;
}

const char* readLiteral(const char* p, ValueInfo* info, const char* word, std::uint32_t type) {
    const std::size_t n = std::strlen(word);
    // strncmp stops at the terminator, so a short text cannot match. What follows is not checked,
    // so "nullx" reads as null and returns at 'x'.
    if (std::strncmp(p, word, n) != 0) {
        return nullptr;
    }
    if (info != nullptr) {
        info->type = type;
        info->position = p;
        info->length = n;
        info->isReal = false;
    }
    return p + n;
}

const char* readValueImpl(const char* p, ValueInfo* info, int depth, Error& error) {
    // The depth cut precedes the alternatives, so it reports the container kind at p itself.
    if (depth >= kMaxDepth && (*p == '{' || *p == '[')) {
        error.set(*p == '{' ? kErrorObject : kErrorArray, p);
        return nullptr;
    }
    Error errors[3];
    if (const char* r = readString(p, info, errors[0])) {
        return r;
    }
    if (const char* r = readNumber(p, info)) {
        return r;
    }
    if (const char* r = readContainer(p, info, depth, errors[1], true)) {
        return r;
    }
    if (const char* r = readContainer(p, info, depth, errors[2], false)) {
        return r;
    }
    if (const char* r = readLiteral(p, info, "true", kTypeBoolean)) {
        return r;
    }
    if (const char* r = readLiteral(p, info, "false", kTypeBoolean)) {
        return r;
    }
    if (const char* r = readLiteral(p, info, "null", kTypeNull)) {
        return r;
    }
    // The farthest error wins; on a tie the earlier alternative's.
    const Error* best = &errors[0];
    // E.g. for "{\"a\" 1}" the string and array alternatives fail at p, while the object fails at
    // '1' with kErrorColon; being farthest, kErrorColon is reported. The strict comparison keeps
    // the earlier alternative on a tie.
    for (const Error& e : errors) {
        if (e.position > best->position) {
            best = &e;
        }
    }
    error = *best;
    return nullptr;
}

}  // namespace

const char* skipWhiteSpace(const char* p) {
    while (isWhiteSpace(*p)) {
        ++p;
    }
    return p;
}

const char* findContainerEnd(const char* p) {
    if (p == nullptr || (*p != '{' && *p != '[')) {
        return nullptr;
    }
    Error error;
    // readContainer returns the position after the closing bracket, hence the step back.
    const char* after = readContainer(p, nullptr, 0, error, *p == '{');
    return after == nullptr ? nullptr : after - 1;
}

const char* findKey(const char* objectText, const char* key) {
    if (objectText == nullptr || key == nullptr) {
        return nullptr;
    }
    const char* q = skipWhiteSpace(objectText);
    if (*q != '{') {
        return nullptr;
    }
    q = skipWhiteSpace(q + 1);
    // A name that does not match has its value skipped at depth 1, so a later duplicate name is
    // never found. An empty object fails at once, because '}' is no string.
    for (;;) {
        ValueInfo name;
        Error error;
        const char* r = readString(q, &name, error);
        if (r == nullptr) {
            return nullptr;
        }
        q = skipWhiteSpace(r);
        if (*q != ':') {
            return nullptr;
        }
        q = skipWhiteSpace(q + 1);
        // The match is tested before the value is read, so a malformed value after the matching
        // name is still returned.
        if (keyEquals(key, name.position, name.length)) {
            return q;
        }
        r = readValueImpl(q, nullptr, 1, error);
        if (r == nullptr) {
            return nullptr;
        }
        q = skipWhiteSpace(r);
        if (*q != ',') {
            return nullptr;
        }
        q = skipWhiteSpace(q + 1);
    }
}

const char* readValue(const char* p, ValueInfo* info) {
    if (p == nullptr) {
        return nullptr;
    }
    Error error;
    const char* r = readValueImpl(p, info, 0, error);
    // On failure the error is reported through info: kTypeError, the error position, and the kind
    // in length.
    if (r == nullptr && info != nullptr) {
        info->type = kTypeError;
        info->position = error.position;
        info->length = error.kind;
        info->isReal = false;
    }
    return r;
}

bool keyEquals(const char* key, const char* name, std::uint64_t nameLength) {
    if (key == nullptr || name == nullptr) {
        return false;
    }
    const char* end = name + nameLength;
    const char* k = key;
    const char* n = name;
    while (n < end) {
        if (*n != '\\') {
            if (*k == '\0' || *k != *n) {
                return false;
            }
            ++k;
            ++n;
            continue;
        }
        char bytes[4];
        int count = 0;
        std::uint32_t codePoint = 0;
        n = decodeEscape(n, end, bytes, &count, &codePoint);
        if (n == nullptr || codePoint == 0) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (*k == '\0' || *k != bytes[i]) {
                return false;
            }
            ++k;
        }
    }
    return *k == '\0';
}

const char* decodeUnicodeEscape(const char* p, const char* end, std::uint32_t* codePoint) {
    if (p == nullptr || end - p < 6 || p[0] != '\\' || p[1] != 'u') {
        return nullptr;
    }
    const long first = readHex4(p + 2, end);
    if (first < 0) {
        return nullptr;
    }
    const char* q = p + 6;
    std::uint32_t value = static_cast<std::uint32_t>(first);
    if (value >= 0xD800 && value <= 0xDFFF) {
        if (end - q < 6 || q[0] != '\\' || q[1] != 'u') {
            return nullptr;
        }
        const long second = readHex4(q + 2, end);
        if (second < 0) {
            return nullptr;
        }
        q += 6;
        value = 0x10000u + ((value - 0xD800u) & 0xFFFFu) * 0x400u +
                ((static_cast<std::uint32_t>(second) - 0xDC00u) & 0xFFFFu);
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value >= 0x200000) {
        return nullptr;
    }
    if (codePoint != nullptr) {
        *codePoint = value;
    }
    return q;
}

char* unescapeString(const char* p, std::uint64_t length, char* out) {
    if (p == nullptr || out == nullptr) {
        return nullptr;
    }
    const char* end = p + length;
    // No escape decodes to more bytes than it occupies (2 to 1, 6 to at most 3, 12 to 4), so `out`
    // never needs more than length + 1 bytes.
    while (p < end) {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        char bytes[4];
        int count = 0;
        std::uint32_t codePoint = 0;
        const char* after = decodeEscape(p, end, bytes, &count, &codePoint);
        // A decoded NUL is refused so that `out` stays one C string.
        if (after == nullptr || codePoint == 0) {
            *out = '\0';
            return nullptr;
        }
        for (int i = 0; i < count; ++i) {
            *out++ = bytes[i];
        }
        p = after;
    }
    *out = '\0';
    return out;
}

std::int32_t readInt(const char* p) {
    if (p == nullptr) {
        return 0;
    }
    ValueInfo info;
    if (readValue(skipWhiteSpace(p), &info) == nullptr || info.type != kTypeNumber) {
        return 0;
    }
    // The number is converted from a bounded copy: the text after it must not take part.
    char text[64];
    // A number longer than 63 characters is converted from its first 63.
    const std::size_t n = info.length < sizeof text - 1 ? info.length : sizeof text - 1;
    std::memcpy(text, info.position, n);
    text[n] = '\0';
    char* end = nullptr;
    if (!info.isReal) {
        errno = 0;
        // Base 0 makes "010" read as 8. The INT_MIN/INT_MAX test matters where long is wider than
        // int.
        const long v = std::strtol(text, &end, 0);  // the "%i" conversion
        if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            return 0;
        }
        return static_cast<std::int32_t>(v);
    }
    // The C library reads the number in the current locale: use its decimal separator.
    char probe[16];
    // The probe prints "1.5" or "1,5", so index 1 holds the locale's decimal separator.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    if (probe[1] == ',') {
        if (char* dot = std::strchr(text, '.')) {
            *dot = ',';
        }
    }
    errno = 0;
    const double d = std::strtod(text, &end);
    if (end == text || !std::isfinite(d)) {
        return 0;
    }
    // Truncation is toward zero, e.g. "-2.7" gives -2, while "1e10" exceeds INT_MAX and gives 0.
    const double t = std::trunc(d);
    if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX)) {
        return 0;
    }
    return static_cast<std::int32_t>(t);
}

namespace {

// The element after the `separator` ('[' or ',') at p (after white space), or null.
const char* elementAfter(const char* p, char separator) {
    if (p == nullptr) {
        return nullptr;
    }
    const char* q = skipWhiteSpace(p);
    if (*q != separator) {
        return nullptr;
    }
    q = skipWhiteSpace(q + 1);
    // "[ ]" and a text that ends after the separator both yield null.
    return *q == ']' || *q == '\0' ? nullptr : q;
}

}  // namespace

const char* firstArrayElement(const char* p) {
    return elementAfter(p, '[');
}

// A null p, as readValue returns at malformed text, ends the typical walk.
const char* nextArrayElement(const char* p) {
    return elementAfter(p, ',');
}

}  // namespace qverr::json
