/*
 * Edits JSON text in place inside a fixed-size buffer laid out by resetBuffer: the text, its
 * terminator, zero bytes, then a sentinel in the last byte. Each insert gets a gap from makeRoom,
 * which shifts the tail into the zero bytes and adds a separating comma, then writes the escaped
 * key and the value into that gap. The try functions make one attempt and return null when room is
 * lacking. The write functions wrap them in growing, which asks the grow callback for a larger
 * buffer and a rebased cursor and retries.
 */
#include "foundation/qverr/json/Buffer.h"

#include <cstdio>
#include <cstring>

namespace qverr::json {

namespace {

// The short escape of byte c, or 0 when it has none.
char shortEscape(unsigned char c) {
    switch (c) {
        case 0x08: return 'b';
        case 0x09: return 't';
        case 0x0A: return 'n';
        case 0x0C: return 'f';
        case 0x0D: return 'r';
        case '"': return '"';
        case '\\': return '\\';
        default: return 0;
    }
}

bool needsUnicodeEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Bytes of a member's key part: the quoted escaped key and the colon; nothing for an element.
std::size_t keyLength(const char* key) {
    // Example: key "a" takes 4 bytes: two quotes, the letter and the colon.
    return key == nullptr ? 0 : escapedLength(key) + 3;
}

char* writeKey(char* p, const char* key) {
    if (key != nullptr) {
        *p++ = '"';
        p = escapeInto(p, key);
        *p++ = '"';
        *p++ = ':';
    }
    return p;
}

// Inserts a member whose value is the `valueLength` bytes of `value`, written unescaped.
char* tryWriteRaw(char* cursor, const char* key, const char* value, std::size_t valueLength) {
    if (cursor == nullptr) {
        return nullptr;
    }
    char* gap = makeRoom(cursor, keyLength(key) + valueLength);
    if (gap == nullptr) {
        return nullptr;
    }
    char* p = writeKey(gap, key);
    // The value is copied raw, so callers pass only text that is already valid JSON: digits or an
    // empty container.
    std::memcpy(p, value, valueLength);
    return p + valueLength;
}

// The growing form of any single-attempt insert.
template <typename TryWrite>
char* growing(char* cursor, GrowFn grow, Status* context, TryWrite tryWrite) {
    if (cursor == nullptr) {
        return nullptr;
    }
    if (char* r = tryWrite(cursor)) {
        return r;
    }
    // The loop ends on success or when grow returns null; growForWriter returns null once the
    // capacity stops increasing, so the retries are bounded.
    while (grow != nullptr) {
        cursor = grow(cursor, context);
        if (cursor == nullptr) {
            return nullptr;
        }
        if (char* r = tryWrite(cursor)) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

char* resetBuffer(char* buffer, std::uint32_t capacity, const char* text) {
    if (buffer == nullptr) {
        return nullptr;
    }
    // A null text re-lays out the buffer's own text, clearing everything after its terminator.
    const char* source = text != nullptr ? text : buffer;
    const std::size_t length = std::strlen(source);
    // The text, its terminator and the sentinel need length + 2 bytes, so "{}" fits a capacity of
    // 4 but not 3.
    if (length + 1 >= capacity) {
        return nullptr;
    }
    if (source != buffer) {
        // memmove is used because the text may lie inside the buffer itself.
        std::memmove(buffer, source, length);
    }
    buffer[length] = '\0';
    std::memset(buffer + length + 1, 0, capacity - 2 - length);
    buffer[capacity - 1] = kSentinel;
    // Returns the text's last character; for "{}" that is its closing brace.
    return length == 0 ? buffer : buffer + length - 1;
}

bool isEmptyContainer(const char* p) {
    if (p == nullptr) {
        return false;
    }
    const char* q = p;
    switch (*p) {
        case '{':
        case '[':
            do {
                ++q;
            } while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r');
            return (*p == '{' && *q == '}') || (*p == '[' && *q == ']');
        case '}':
        case ']':
            // A closing bracket has at least its opening one before it in a valid text.
            do {
                --q;
            } while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r');
            return (*p == '}' && *q == '{') || (*p == ']' && *q == '[');
        default:
            return false;
    }
}

char* makeRoom(char* cursor, std::size_t n) {
    if (cursor == nullptr) {
        return nullptr;
    }
    // On an opening bracket the gap goes just inside it; on any other character the gap opens at
    // the cursor and pushes that character right.
    const bool atFront = *cursor == '{' || *cursor == '[';
    char* at = atFront ? cursor + 1 : cursor;
    // No comma is needed at the end of the text or inside an empty container; any other position
    // needs one.
    const bool comma = *cursor != '\0' && !isEmptyContainer(cursor);
    const std::size_t needed = n + (comma ? 1 : 0);

    char* terminator = at + std::strlen(at);
    std::size_t free = 0;
    // The free room is the run of zero bytes after the terminator; counting stops once enough
    // bytes are found.
    while (free < needed && terminator[1 + free] == '\0') {
        ++free;
    }
    if (free < needed) {
        return nullptr;
    }
    // The tail moves together with its terminator and uses up `needed` zero bytes.
    std::memmove(at + needed, at, static_cast<std::size_t>(terminator - at) + 1);
    if (!comma) {
        return at;
    }
    // At the front the comma follows the gap, as in {<gap>,"a":1}; elsewhere it precedes the gap,
    // as in {"a":1,<gap>}.
    if (atFront) {
        at[n] = ',';
        return at;
    }
    at[0] = ',';
    return at + 1;
}

std::size_t escapedLength(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // This count must match what escapeInto writes, because makeRoom reserves exactly this
        // many bytes.
        if (shortEscape(*p) != 0) {
            n += 2;
        } else if (needsUnicodeEscape(*p)) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

char* escapeInto(char* out, const char* text) {
    if (text == nullptr) {
        return out;
    }
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (const char e = shortEscape(*p)) {
            *out++ = '\\';
            *out++ = e;
        } else if (needsUnicodeEscape(*p)) {
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[*p >> 4];
            *out++ = kHex[*p & 0x0F];
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    return out;
}

char* tryWriteString(char* cursor, const char* key, const char* value) {
    if (cursor == nullptr) {
        return nullptr;
    }
    // Two extra bytes hold the quotes around the value.
    const std::size_t valueLength = escapedLength(value) + 2;
    char* gap = makeRoom(cursor, keyLength(key) + valueLength);
    if (gap == nullptr) {
        return nullptr;
    }
    char* p = writeKey(gap, key);
    *p++ = '"';
    p = escapeInto(p, value);
    *p++ = '"';
    return p;
}

char* tryWriteInt(char* cursor, const char* key, std::int32_t value) {
    // The scratch space is ample: a 32-bit value prints in at most 11 characters.
    char scratch[64];
    const int n = std::snprintf(scratch, sizeof scratch, "%i", static_cast<int>(value));
    return tryWriteRaw(cursor, key, scratch, static_cast<std::size_t>(n));
}

char* tryWriteUnsigned(char* cursor, const char* key, std::uint32_t value) {
    char scratch[64];
    const int n = std::snprintf(scratch, sizeof scratch, "%u", static_cast<unsigned>(value));
    return tryWriteRaw(cursor, key, scratch, static_cast<std::size_t>(n));
}

char* tryWriteObject(char* cursor, const char* key) {
    return tryWriteRaw(cursor, key, "{}", 2);
}

char* tryWriteArray(char* cursor, const char* key) {
    return tryWriteRaw(cursor, key, "[]", 2);
}

char* writeString(char* cursor, const char* key, const char* value, GrowFn grow, Status* context) {
    return growing(cursor, grow, context,
                   [&](char* c) { return tryWriteString(c, key, value); });
}

char* writeInt(char* cursor, const char* key, std::int32_t value, GrowFn grow, Status* context) {
    return growing(cursor, grow, context, [&](char* c) { return tryWriteInt(c, key, value); });
}

char* writeUnsigned(char* cursor, const char* key, std::uint32_t value, GrowFn grow,
                    Status* context) {
    return growing(cursor, grow, context,
                   [&](char* c) { return tryWriteUnsigned(c, key, value); });
}

char* writeObject(char* cursor, const char* key, GrowFn grow, Status* context) {
    return growing(cursor, grow, context, [&](char* c) { return tryWriteObject(c, key); });
}

char* writeArray(char* cursor, const char* key, GrowFn grow, Status* context) {
    return growing(cursor, grow, context, [&](char* c) { return tryWriteArray(c, key); });
}

}  // namespace qverr::json
