/*
 * Maps a language code in 0..kLanguageCount-1 to the id one above it; any other code yields id 1
 * and, unless `status` already holds an error, raises an invalid-parameter error.
 */
#include "foundation/qvploma/Errors.h"
#include "foundation/qvxlator/qvxlator.h"

namespace qvxlator {

std::int32_t toLanguageId(std::int32_t languageCode, qverr::Status& status) {
    // The unsigned comparison also sends negative codes to the error path.
    if (static_cast<std::uint32_t>(languageCode) < static_cast<std::uint32_t>(kLanguageCount)) {
        return languageCode + 1;
    }
    if (!status.isError() &&
        qverr::raise(status, qvploma::kInvalidParameter, "qvplomaerr_invalidParameter", QVERR_SOURCE_LOCATION())) {
        status.rootWriter()
            .enterObject("qvxlator_debug")
            .writeString("gverrorsparser", "invalid language")
            .writeInt("lang", languageCode);
    }
    return 1;
}

}  // namespace qvxlator
