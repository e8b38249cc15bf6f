// Expectations on the failures of the remote-session services: the standard elaboration with its
// error constant, fixed line and source unit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/qverr/Exception.h"
#include "tests/krivi/engine_control.h"

namespace qvtest {

// `text` is the standard elaboration of a raising site in the source unit whose path contains
// `unit`, with `constant` and `line`.
inline void expectStandardElaboration(const std::string& text, const char* constant, int line, const char* unit) {
    std::string actualConstant;
    std::string file;
    int actualLine = 0;
    ASSERT_TRUE(parseStandardElaboration(text, actualConstant, file, actualLine)) << text;
    EXPECT_EQ(constant, actualConstant);
    EXPECT_EQ(line, actualLine);
    EXPECT_NE(std::string::npos, file.find(unit)) << file;
}

// `call` throws a qverr::Exception with `code` and that elaboration.
template <class F>
void expectStandardError(F call, std::int32_t code, const char* constant, int line, const char* unit) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(code, e.code());
        expectStandardElaboration(e.what(), constant, line, unit);
    }
}

}  // namespace qvtest
