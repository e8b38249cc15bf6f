// The trace facility: its destination and the debugger output it writes to.
#include "foundation/qvploma/trace.h"
#include "platform/win32/testing/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvtavrelremote::nQVPLOMA000::iTraceDestination;
using qvtavrelremote::nQVPLOMA000::processTrace;

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each chunk sent to the debugger output is captured as its own entry, so each print call
        // below becomes one element of lines.
        qvplatform::testing::setDebugOutputSink([this](const std::string& text) { lines.push_back(text); });
    }
    // Clearing the sink keeps the lambda, which captures this, from being called after the fixture
    // is gone.
    void TearDown() override { qvplatform::testing::setDebugOutputSink(nullptr); }

    std::vector<std::string> lines;
};

TEST_F(TraceTest, DestinationPrintsToTheDebuggerOutput) {
    iTraceDestination* destination = processTrace().destination();
    ASSERT_NE(nullptr, destination);
    EXPECT_STREQ("qvsdbg_printf", destination->name());
    EXPECT_TRUE(destination->isReady());

    destination->print("100% done");  // a text, never a format
    // printCounted writes at most the given count of characters. With 5 for "ab" it stops at the
    // terminating zero, and with 0 it still emits one empty entry.
    destination->printCounted("abcdef", 3);
    destination->printCounted("ab", 5);  // stops at the text's end
    destination->printCounted("abc", 0);
    processTrace().write("through the trace");
    EXPECT_EQ((std::vector<std::string>{"100% done", "abc", "ab", "", "through the trace"}), lines);
}

TEST_F(TraceTest, DescribeAlwaysTerminatesAndReportsTheFullSize) {
    iTraceDestination* destination = processTrace().destination();
    char big[64];
    // describe always returns 21, the length of " --destination ploma" plus its terminator,
    // whatever the buffer. With 6 bytes it writes five characters and a zero.
    EXPECT_EQ(21u, destination->describe(big, sizeof big));
    EXPECT_STREQ(" --destination ploma", big);
    char small[6] = "xxxxx";
    EXPECT_EQ(21u, destination->describe(small, sizeof small));
    EXPECT_STREQ(" --de", small);
    char none[1] = {'x'};
    // A size of 0 writes nothing, not even a terminator, and a null buffer is accepted the same
    // way.
    EXPECT_EQ(21u, destination->describe(none, 0));
    EXPECT_EQ('x', none[0]);
    EXPECT_EQ(21u, destination->describe(nullptr, 10));
}

TEST_F(TraceTest, DebugPrintfFormatsAndTruncatesTo511Characters) {
    qvploma::debugPrintf("%s=%d", "x", 42);
    // A 600-character result is cut to its first 511 characters; the short call above is passed
    // through whole.
    qvploma::debugPrintf("%s", std::string(600, 'y').c_str());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("x=42", lines[0]);
    EXPECT_EQ(std::string(511, 'y'), lines[1]);
}

}  // namespace
