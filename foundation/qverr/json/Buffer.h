// The elaboration buffer and the in-place JSON writer primitives.
//
// Buffer format (every writer and reader of a status buffer relies on it), for a buffer of
// `capacity` bytes holding a text of length L (at most capacity - 2):
//   bytes 0 .. L-1             the JSON text, always one object;
//   byte  L                    the terminating NUL;
//   bytes L+1 .. capacity-2    zero: the free space into which writers insert;
//   byte  capacity-1           the sentinel 'J'.
// The smallest usable buffer is 4 bytes ("{}", NUL, 'J'). No writer touches the sentinel: the
// free space is the run of zero bytes after the terminator, and an insertion that does not fit
// fails without changing anything.
//
// A cursor is a position in the text: on the closing bracket of the container being written
// (members are appended at its end), on its opening bracket (members are inserted at its front,
// in the order written), or on the comma after a member written at the front. Every write
// returns the position just after what it wrote, which is again such a cursor; null means the
// write failed, and a null cursor makes every later write a no-op that yields null.
//
// Text form: no white space, members separated by ",", strings escaped as escapeInto() says,
// signed numbers as "%i", unsigned ones as "%u". Key and value texts must not point into the
// buffer being written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qverr {
class Status;
}

namespace qverr::json {

constexpr char kSentinel = 'J';
constexpr std::uint32_t kMinimumCapacity = 4;

// The grow callback of a writer: enlarges the buffer that `cursor` points into and returns the
// cursor rebased into the enlarged buffer, or null when the buffer cannot grow.
using GrowFn = char* (*)(char* cursor, Status* context);

// Puts `buffer` (of `capacity` bytes) into the buffer format with `text`, or, when `text` is
// null, with the text already in the buffer. Returns the position of the text's last character
// (for "{}" its closing brace, a ready cursor; for an empty text the terminator), or null when
// the text does not fit (its length + 1 is not below the capacity).
char* resetBuffer(char* buffer, std::uint32_t capacity, const char* text);

// True when p is on an opening or closing bracket of a matching "{}" or "[]" pair with only
// white space between (the white space is skipped forward from an opening bracket, backward
// from a closing one). Any other character at p counts as not empty.
bool isEmptyContainer(const char* p);

// Opens a gap of n bytes for a new member at `cursor`, with the separating comma when the
// container is not empty: before the gap when appending, after it when inserting at the front.
// Returns the start of the gap, or null (nothing changed) when the free space is too small.
char* makeRoom(char* cursor, std::size_t n);

// Length of `text` once escaped: 2 for the seven short escapes (\b \t \n \f \r \" \\), 6 for
// the other bytes below 0x20 and 0x7F ("\u%04x"), 1 for every other byte (UTF-8 is copied
// unchanged, the solidus is not escaped).
std::size_t escapedLength(const char* text);

// Writes the escaped `text` at `out` (no terminator); returns the position after it.
char* escapeInto(char* out, const char* text);

// Single-attempt inserts: never grow the buffer. `key` null writes an array element. A null
// string value is written as "".
char* tryWriteString(char* cursor, const char* key, const char* value);
char* tryWriteInt(char* cursor, const char* key, std::int32_t value);
char* tryWriteUnsigned(char* cursor, const char* key, std::uint32_t value);
char* tryWriteObject(char* cursor, const char* key);
char* tryWriteArray(char* cursor, const char* key);

// Growing inserts: try once, then, while `grow` is given and succeeds, retry at the rebased
// cursor. The object and array forms return the position just after the new "{}" or "[]"; the
// caller steps back one character to write into the new container.
char* writeString(char* cursor, const char* key, const char* value, GrowFn grow, Status* context);
char* writeInt(char* cursor, const char* key, std::int32_t value, GrowFn grow, Status* context);
char* writeUnsigned(char* cursor, const char* key, std::uint32_t value, GrowFn grow,
                    Status* context);
char* writeObject(char* cursor, const char* key, GrowFn grow, Status* context);
char* writeArray(char* cursor, const char* key, GrowFn grow, Status* context);

}  // namespace qverr::json
