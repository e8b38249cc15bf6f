/*
 * Finds or makes, in a status's JSON elaboration, the "translator_info" object that belongs to
 * kTranslatorName and returns a writer inside it.
 */
#include "foundation/qvyzl/TranslatorInfo.h"

#include <cstring>

#include "foundation/qverr/json/Reader.h"

namespace qvyzl {

qverr::JsonWriter openTranslatorInfo(qverr::Status& status) {
    qverr::JsonWriter root = status.rootWriter();
    if (root.isNull()) {
        return root;
    }
    const char* translator = qverr::json::findKey(status.buffer(), "translator");
    if (translator == nullptr) {
        return root.writeString("translator", kTranslatorName).enterObject("translator_info");
    }
    qverr::json::ValueInfo value;
    const std::size_t nameLength = std::strlen(kTranslatorName);
    // The stored name must be a string exactly equal to kTranslatorName; a prefix or a longer name
    // counts as another translator.
    if (qverr::json::readValue(qverr::json::skipWhiteSpace(translator), &value) == nullptr ||
        value.type != qverr::json::kTypeString || value.length != nameLength ||
        std::memcmp(value.position, kTranslatorName, nameLength) != 0) {
        return qverr::JsonWriter{};
    }
    char* info = qverr::json::findKey(status.mutableBuffer(), "translator_info");
    if (info == nullptr) {
        return root.enterObject("translator_info");
    }
    if (*info != '{') {
        return qverr::JsonWriter{};  // not an object: nothing can be written into it
    }
    // The writer starts on the existing object's opening brace and shares the root's grow and
    // context.
    return qverr::JsonWriter{info, root.grow, root.context};
}

}  // namespace qvyzl
