// Platform layer internals: UTF-8 / UTF-16 conversions for the wide-character entry points.
// Invalid sequences become U+FFFD; the layer never fails on text.
#pragma once

#include <string>

namespace qvplatform {

std::string toUtf8(const char16_t* text);
std::string toUtf8(const std::u16string& text);
std::u16string toUtf16(const std::string& text);

}  // namespace qvplatform
