// The end of a process whose threads hold thread-local blocks of a module loaded at run time.
#include "tests/support/qvprocess.h"

#include <string>

#include <gtest/gtest.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The leak check of the sanitized build scans every live thread's blocks at exit. A block 16
// bytes past a page boundary was once taken for one with a header before it, and the check died
// scanning a near-null address: a process that did nothing wrong ended with a failure.
TEST(DynamicThreadLocalBlocks, AProcessWithABlockAtTheStartOfAPageEndsCleanly) {
    if (!kSanitized) {
        GTEST_SKIP() << "the block's place is steered through the sanitizer's allocator";
    }
    qvtest::HelperProcess helper("dynamic_tls_exit", {std::string(QV_TEST_HELPER_DIR) + "/libqvtest_tls_module.so"});
    EXPECT_EQ("16", helper.readLine());  // the place that was misread
    EXPECT_EQ(0, helper.wait());
}

}  // namespace
