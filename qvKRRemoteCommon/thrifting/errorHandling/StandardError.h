// Raising sites of the remote-session services.
//
// Their failures carry the standard elaboration ("error_constant", "file", "line", "component",
// then the translator items with an empty "ordered_data"). The line numbers are fixed: clients,
// servers and their tests recognise a failure by its error constant and line, so the numbers do
// not follow edits of the source.
#pragma once

#include <cstdint>

#include "foundation/qverr/Exception.h"
#include "foundation/qverr/Status.h"

namespace nQVKRRemote100 {

// The location of a raising site in `file` with its fixed `line`.
inline qverr::SourceLocation fixedLine(const char* file, std::int32_t line) {
    return qverr::SourceLocation{file, line, qverr::kComponent};
}

// Offers `code` to `status` under the merge rule; when taken, writes the standard elaboration.
inline void raiseStandard(qverr::Status& status, std::int32_t code, const char* errorConstant,
                          const qverr::SourceLocation& location) {
    qverr::raiseWithOrderedData(status, code, errorConstant, location);
}

}  // namespace nQVKRRemote100
