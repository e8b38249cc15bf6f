// The mark that hands a status elaboration to the driver's own translator.
#pragma once

#include "foundation/qverr/Status.h"

namespace qvyzl {

// The translator that renders the "ordered_data" items of the system's elaborations.
inline constexpr const char* kTranslatorName = "yzlator_qvTavrel";

// Marks the elaboration of `status` as one that "yzlator_qvTavrel" explains and returns a writer
// inside its "translator_info" object:
// - no "translator" yet: writes "translator":"yzlator_qvTavrel" and "translator_info":{} and
//   returns a writer on the new object's closing brace;
// - "translator" names this translator: returns a writer inside "translator_info" (on the
//   closing brace of a new one, or on the opening brace of the existing one);
// - "translator" names another translator, or the elaboration cannot be written (no buffer can
//   be had, the text is not an object): returns a null writer and writes nothing.
qverr::JsonWriter openTranslatorInfo(qverr::Status& status);

}  // namespace qvyzl
