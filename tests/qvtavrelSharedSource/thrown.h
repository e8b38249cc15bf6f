// What a call of the driver-support objects throws, read from the qverr::Exception's elaboration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/qverr/Exception.h"
#include "tests/support/qvjson.h"

namespace qvtest {

struct Thrown {
    std::int32_t code = 0;  // 0: nothing was thrown
    std::string errorConstant;
    std::string component;
    std::string usage;  // of the first ordered-data item ("" when there is none)
    std::string value;  // of the first ordered-data item ("-" when it has none)

    // The first ordered-data item as "usage/value"; "" when there is none.
    std::string item() const { return usage.empty() ? "" : usage + "/" + value; }
};

inline Thrown thrownBy(const std::function<void()>& call) {
    Thrown t;
    try {
        call();
    } catch (const qverr::Exception& e) {
        const std::string text = e.status().text();
        t.code = e.code();
        t.errorConstant = jsonMember(text, "error_constant").value_or("");
        t.component = jsonMember(text, "component").value_or("");
        t.usage = jsonMember(text, "translator_info.ordered_data.0.usage").value_or("");
        t.value = jsonMember(text, "translator_info.ordered_data.0.value").value_or("-");
    }
    return t;
}

}  // namespace qvtest
