// Platform layer internals: UTF-8 / UTF-16 conversions for the wide-character entry points.
// Invalid sequences become U+FFFD; the layer never fails on text.
#pragma once

#include <cstddef>
#include <string>

namespace qvplatform {

// Decodes UTF-8 into UTF-16. Each ill-formed part (the longest start of a well-formed sequence,
// at least one byte: overlong forms, surrogates and code points above U+10FFFF are ill-formed)
// becomes one U+FFFD; returns false when there was one.
bool decodeUtf8(const char* text, size_t n, std::u16string& out);
// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD. Returns false when there was one.
bool encodeUtf8(const char16_t* text, size_t n, std::string& out);

std::string toUtf8(const char16_t* text);
std::string toUtf8(const std::u16string& text);
std::u16string toUtf16(const std::string& text);

}  // namespace qvplatform
