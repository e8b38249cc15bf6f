// A status code with an owned text: the outcome of a client export and a client's pending
// warning, as they come back from the server.
#pragma once

#include <cstdint>

#include "foundation/qvtpl/BasicString.h"

namespace qverr {

struct CodeAndText {
    std::int32_t code = 0;  // 0: none
    qvtpl::BasicString text;

    // Stores `code` and copies `text` (null: empty). The copy runs under a status of its own
    // that is discarded: a copy that fails for lack of memory keeps the previous text and
    // reports nothing.
    void set(std::int32_t newCode, const char* newText);
};

}  // namespace qverr
