#include "qvkord/utilities/PlatformStatusScope.h"

#include "foundation/qverr/json/Reader.h"

#include <cstring>

namespace qvkord {

namespace {

// The string member `key` of the status's elaboration, unescaped into `out` and cut to
// `limit` characters; empty when there is none.
void readTextMember(const qverr::Status& status, const char* key, char* out, std::size_t limit) {
    out[0] = '\0';
    const char* value = qverr::json::findKey(status.text(), key);
    qverr::json::ValueInfo info;
    if (value == nullptr || qverr::json::readValue(value, &info) == nullptr || info.type != qverr::json::kTypeString) {
        return;
    }
    char unescaped[256];
    if (info.length >= sizeof unescaped) {
        // Longer than any kept prefix needs: unescape the first part only (a cut escape fails
        // and leaves what was decoded before it).
        info.length = sizeof unescaped - 8;
    }
    qverr::json::unescapeString(info.position, info.length, unescaped);
    std::strncpy(out, unescaped, limit);
    out[limit] = '\0';
}

}  // namespace

PlatformStatusScope::PlatformStatusScope(qverr::Status& status) noexcept : status_(status) {
    if (status.code() == 0) {
        return;
    }
    char component[nQVPLOMAS100::tStatus::kComponentLength + 1];
    char file[nQVPLOMAS100::tStatus::kFileLength + 1];
    readTextMember(status, "component", component, nQVPLOMAS100::tStatus::kComponentLength);
    readTextMember(status, "file", file, nQVPLOMAS100::tStatus::kFileLength);
    std::int32_t line = 0;
    if (const char* value = qverr::json::findKey(status.text(), "line")) {
        line = qverr::json::readInt(value);
    }
    platform_.setCode(status.code(), component, file, line);
}

PlatformStatusScope::~PlatformStatusScope() {
    if (platform_.code == 0 || !status_.setCode(platform_.code)) {
        return;
    }
    qverr::JsonWriter writer = status_.rootWriter();
    if (platform_.file[0] != '\0') {
        writer.writeString("file", platform_.file).writeInt("line", platform_.line);
    }
    if (platform_.component[0] != '\0') {
        writer.writeString("component", platform_.component);
    }
}

}  // namespace qvkord
