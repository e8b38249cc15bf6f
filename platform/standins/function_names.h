// The position of a function's name in a stand-in's table of its exported functions, for the
// controls (qvsim_*) that name a function.
#pragma once

#include <cstring>

namespace qvstandin {

// The index of `name` among the `count` names; -1 for null or a name not in the table.
inline int indexOfName(const char* const* names, int count, const char* name) {
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(names[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace qvstandin
