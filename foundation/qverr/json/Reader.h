// Reader of JSON text in place: checks and walks the elaboration of a status (and any other
// zero-terminated JSON text) without modifying it and without keeping state.
//
// Grammar particulars: white space is tab, line feed, carriage return and space; numbers are a
// '-' or a digit, digits, an optional '.' with digits and an optional exponent ('e'/'E' followed
// by a sign or a digit, then digits), so "-", "01" and "1." are accepted; strings may hold any
// byte from 0x20 up except 0x7F, and the escapes of JSON.
//
// Nesting deeper than kMaxDepth containers is refused as malformed text, so that hostile input
// cannot exhaust the stack.
#pragma once

#include <cstdint>

namespace qverr::json {

// ValueInfo::type.
enum ValueType : std::uint32_t {
    kTypeError = 0,
    kTypeNull = 1,
    kTypeBoolean = 2,
    kTypeNumber = 3,
    kTypeString = 4,
    kTypeArray = 5,
    kTypeObject = 6,
};

// ValueInfo::length of a value of type kTypeError: why the text is not valid.
enum ErrorKind : std::uint64_t {
    // A string was expected, or a string holds a raw byte below 0x20 or 0x7F, or it ends without
    // its closing quotation mark.
    kErrorString = 2,
    // '{' expected, or the text ends inside an object.
    kErrorObject = 3,
    // '[' expected, or the text ends inside an array.
    kErrorArray = 4,
    // ':' expected after a member name.
    kErrorColon = 5,
    // ',' or the closing bracket expected.
    kErrorSeparator = 6,
    // Invalid escape sequence in a string.
    kErrorEscape = 7,
    // A comma directly before the closing bracket.
    kErrorTrailingComma = 8,
};

// Containers nested deeper than this are refused (kErrorObject / kErrorArray).
constexpr int kMaxDepth = 256;

// What readValue() found.
struct ValueInfo {
    std::uint32_t type = kTypeError;
    // String: first character after the opening quote. Number: its first character. Container:
    // its opening bracket. Boolean and null: the first character of the literal. Error: the
    // place of the error (the one farthest into the text).
    const char* position = nullptr;
    // String: bytes between the quotes, in escaped form. Number: its length. Container: bytes
    // from the opening to the closing bracket included. Literal: its length. Error: the ErrorKind.
    std::uint64_t length = 0;
    // Set when a number has a fraction or an exponent.
    bool isReal = false;

    // The value of a boolean (false for any other type).
    bool booleanValue() const { return type == kTypeBoolean && *position == 't'; }
};

// True for the four JSON white-space characters.
inline bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first character at or after p that is not JSON white space.
const char* skipWhiteSpace(const char* p);

// Parses the whole container whose opening bracket ('{' or '[') is at p, with validation, and
// returns the position of its closing bracket; null for any other character or malformed text.
const char* findContainerEnd(const char* p);
inline char* findContainerEnd(char* p) {
    return const_cast<char*>(findContainerEnd(static_cast<const char*>(p)));
}

// Skips leading white space, requires '{' and walks the members of that object only (not of
// nested ones). Returns the position of the value (after white space) of the first member whose
// name, unescaped, equals `key`; null when there is none or the text is malformed before it.
const char* findKey(const char* objectText, const char* key);
inline char* findKey(char* objectText, const char* key) {
    return const_cast<char*>(findKey(static_cast<const char*>(objectText), key));
}

// Reads the one value that starts at p (no white space is skipped before it). Returns the
// position just after it, or null; `info`, when given, receives what was found. Alternatives
// are tried as string, number, object, array, true, false and null; when all fail, the error
// that lies farthest into the text is reported (on a tie the earlier alternative's).
const char* readValue(const char* p, ValueInfo* info = nullptr);

// Compares the plain `key` with a member name in escaped form (`name`, `nameLength` bytes, as
// ValueInfo gives it), decoding the escapes as it goes. Equal only when both end together.
bool keyEquals(const char* key, const char* name, std::uint64_t nameLength);

// Decodes the "\uXXXX" escape at p (on its backslash), reading nothing at or beyond `end`. A
// value in 0xD800..0xDFFF must be followed directly by a second "\uXXXX" escape; the pair gives
// 0x10000 + (first - 0xD800) * 0x400 + (second - 0xDC00), each difference modulo 0x10000. A
// result in 0xD800..0xDFFF or at or above 0x200000 is refused. Returns the position after the
// escape(s) and stores the code point, or null.
const char* decodeUnicodeEscape(const char* p, const char* end, std::uint32_t* codePoint);

// Decodes `length` bytes of escaped string text at p into `out` (at least length + 1 bytes) and
// terminates it; code points are written as UTF-8. Returns the position of the terminator in
// `out`, or null on a bad escape or a decoded NUL (`out` is then terminated where decoding
// stopped).
char* unescapeString(const char* p, std::uint64_t length, char* out);

// The number at p (after white space) as an int: an integer is converted as the C library's
// "%i" conversion does (a leading 0 reads as octal), a number with fraction or exponent is read
// as a floating-point value in the current locale and truncated toward zero. 0 when p holds no
// number or the number does not fit an int.
std::int32_t readInt(const char* p);

// The first element of the array at p (after white space; p on '['), or null when the array is
// empty or p is no array.
const char* firstArrayElement(const char* p);

// The element after the ',' separator at p (after white space), or null at the end of the array
// (p on ']') or on anything else. Typical walk:
//   for (const char* e = firstArrayElement(a); e != nullptr; e = nextArrayElement(readValue(e)))
const char* nextArrayElement(const char* p);

}  // namespace qverr::json
