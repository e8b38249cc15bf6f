/*
 * Looks up a value in JSON text by a dotted path such as "a.0.b". Each step selects an array
 * element by its decimal index when the current value is an array, or else the member of that
 * name. A string value comes back unescaped, any other value as its raw text, and a step that
 * finds nothing gives nullopt.
 */
#include "tests/support/qvjson.h"

#include <cctype>
#include <vector>

#include "foundation/qverr/json/Reader.h"

namespace qvtest {

namespace {

// Digits only; an empty step is never an index.
bool isIndex(const std::string& step) {
    if (step.empty()) {
        return false;
    }
    for (char c : step) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> jsonMember(const std::string& json, const std::string& path) {
    const char* at = qverr::json::skipWhiteSpace(json.c_str());
    std::size_t start = 0;
    // Using <= lets a trailing dot produce a final empty step.
    while (start <= path.size()) {
        const std::size_t dot = path.find('.', start);
        const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A digit step on an object is looked up as a key.
        if (*at == '[' && isIndex(step)) {
            const char* element = qverr::json::firstArrayElement(at);
            // For step "2": from the first element, each pass skips one value and moves on,
            // reaching the third; a shorter array ends with null.
            for (unsigned long i = std::stoul(step); element != nullptr && i > 0; --i) {
                element = qverr::json::nextArrayElement(qverr::json::readValue(element));
            }
            at = element;
        } else {
            at = qverr::json::findKey(at, step.c_str());
        }
        if (at == nullptr) {
            return std::nullopt;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    qverr::json::ValueInfo info;
    if (qverr::json::readValue(at, &info) == nullptr) {
        return std::nullopt;
    }
    if (info.type == qverr::json::kTypeString) {
        std::vector<char> out(info.length + 1);
        if (qverr::json::unescapeString(info.position, info.length, out.data()) == nullptr) {
            return std::nullopt;
        }
        return std::string(out.data());
    }
    // For example, a number 42 gives "42"; objects and arrays give their text as written.
    return std::string(info.position, static_cast<std::size_t>(info.length));
}

}  // namespace qvtest
