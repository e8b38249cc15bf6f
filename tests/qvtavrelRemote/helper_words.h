// The words of the client tests' scripted helper processes: the status codes they answer, as eight
// hexadecimal digits, and "-", which stands for an empty text in their commands.
#pragma once

#include <cstdio>
#include <string>

#include "krivi/iviwrapper/ivi.h"

namespace qvtest {

inline std::string hexCode(ViStatus code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

inline std::string orEmpty(const std::string& word) {
    return word == "-" ? std::string() : word;
}

}  // namespace qvtest
