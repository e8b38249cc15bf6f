// Platform layer internals: the code pages of MultiByteToWideChar and WideCharToMultiByte.
#pragma once

#include "platform/win32/win32_types.h"

#include <cstddef>
#include <vector>

namespace qvplatform {
namespace codepages {

// One multibyte code page, converted one character at a time. Bytes below 0x80 are ASCII in
// every code page here.
class CodePage {
public:
    virtual ~CodePage();
    virtual UINT number() const = 0;
    // Whether the byte starts a two-byte character.
    virtual bool isLeadByte(unsigned char byte) const = 0;
    // Reads one character from `available` (at least 1) bytes; returns the bytes it took (1 or 2)
    // and sets `unit`, or sets `valid` false when the bytes are no character of the code page.
    virtual size_t decode(const unsigned char* bytes, size_t available, char16_t& unit, bool& valid) const = 0;
    // Writes the one or two bytes of `unit` into `out`; returns their count, 0 when the code page
    // cannot hold the character.
    virtual size_t encode(char16_t unit, unsigned char* out) const = 0;
};

// The code page with that number (1252, 932, 949, 936), or null.
const CodePage* find(UINT codePage);

}  // namespace codepages
}  // namespace qvplatform
