/*
 * Stores a code and copies its text, with any copy error discarded.
 */
#include "foundation/qverr/CodeAndText.h"

namespace qverr {

void CodeAndText::set(std::int32_t newCode, const char* newText) {
    code = newCode;
    Status discarded;
    text.assign(newText != nullptr ? newText : "", discarded);
}

}  // namespace qverr
