// The method table qvtavrelRemote/common/driver_methods.txt and its generator: the table as it is
// generates; a row that disagrees with the service definition, or with itself, fails generation
// (and so the build) with a message naming the row.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/qvtest.h"

namespace {

// The table that the build's generation reads; each test feeds it to the generator, either whole
// or with one row edited.
const std::string kTable = QV_SOURCE_DIR "/qvtavrelRemote/common/driver_methods.txt";

// What one generator run gave back: its status and its standard output and error, merged.
struct Outcome {
    // Stays -1 when the command cannot be started, so a check for status 0 fails in that case too.
    int status = -1;
    std::string output;
};

// Runs the generator on a table text; its output goes to a folder of the test's root.
Outcome generate(const std::string& table) {
    const std::string dir = qvtest::root() + "/codegen";
    qvtest::writeFile(dir + "/table.txt", table);
    // QV_SOURCE_DIR and QV_PYTHON3 join the neighbouring string literals; "2>&1" sends the
    // generator's error text into the pipe, so the message naming a bad row ends up in output.
    const std::string command = std::string(QV_PYTHON3) + " " QV_SOURCE_DIR "/tools/codegen/driver_methods.py --table " +
                                dir + "/table.txt --idl " QV_SOURCE_DIR "/interface/qvTavrelEP.thrift --out " + dir +
                                "/out 2>&1";
    Outcome o;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return o;
    }
    char buffer[512];
    // fgets takes at most 511 bytes at a time, so a longer line arrives in several pieces that are
    // appended in order.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        o.output += buffer;
    }
    // pclose returns the command's wait status rather than its bare exit code; the tests only
    // compare it with 0.
    o.status = ::pclose(pipe);
    return o;
}

// Changes only the first occurrence of `from`. If `from` is absent, the test fails with `from` in
// the message and the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(DriverMethodTable, TheTableGenerates) {
    const Outcome o = generate(qvtest::readFile(kTable));
    EXPECT_EQ(0, o.status) << o.output;
    const std::string binding = qvtest::readFile(qvtest::root() + "/codegen/out/qvtavrelRemote/common/DriverFunctions.gen.cpp");
    // The ConfigureVoltageLevel row carries @12 in the table, as the first case below shows, and
    // the binding repeats that ordinal.
    EXPECT_NE(std::string::npos, binding.find("{\"qvTavrel_ConfigureVoltageLevel\", 12},"));
    EXPECT_NE(std::string::npos, binding.find("{\"qvTavrel_ReadRegister\", 0},"));  // bound by name
}

TEST(DriverMethodTable, AWrongRowFailsGeneration) {
    const std::string table = qvtest::readFile(kTable);
    // Each case holds a label, a row fragment to find, its replacement, and a fragment that the
    // generator's output must contain.
    const struct {
        const char* what;
        const char* from;
        const char* to;
        const char* message;
    } cases[] = {
        {"a wire type", "114 | configureVoltageLevel | qvTavrel_ConfigureVoltageLevel | @12 | control | ViConstString channelName text, ViReal64 level in",
         "114 | configureVoltageLevel | qvTavrel_ConfigureVoltageLevel | @12 | control | ViConstString channelName text, ViInt32 level in",
         "level travels as double"},
        {"a reply field's type", "ViInt32* numberOfChannels out", "ViInt16* numberOfChannels out", "Ret_qvTavrel_ParseChannelCount"},
        {"the null flags' order", "ViBoolean* waitingTriggerState out, ViBoolean* missedTriggerState out | generated",
         "ViBoolean* missedTriggerState out, ViBoolean* waitingTriggerState out | generated", "Nulls_qvTavrel_GetTriggerState"},
        {"a method's place", "5 | measureMultiple |", "5 | measureMultiples |", "the service has measureMultiple at position 5"},
        {"a parameter the request lacks", "ViInt32 attributeId in, ViBoolean* wasSetByUser out",
         "ViInt32 attributeId in, ViInt32 extra in, ViBoolean* wasSetByUser out", "the request carries"},
        {"an ordinal used twice", "qvTavrel_DiscoverCurrentRanges | @81", "qvTavrel_DiscoverCurrentRanges | @82", "ordinal 82"},
        {"one function bound two ways", "103 | gvMeasureMultiple | qvTavrel_MeasureMultiple | @82", "103 | gvMeasureMultiple | qvTavrel_MeasureMultiple | name",
         "bound or declared differently"},
        {"a list sized by no input", "ViChar* data list(size)", "ViChar* data list(length)", "the size length"},
        {"an unknown kind", "ViReal64 resistance in", "ViReal64 resistance input", "unknown kind"},
        {"an unknown privilege", "| control | ViConstString channelName text, ViReal64 resistance in", "| write | ViConstString channelName text, ViReal64 resistance in", "bad privilege"},
        {"a hand-written kind in a generated row", "ViChar* testMessage fixed(256) | generated", "ViChar* testMessage string | generated", "written by hand"},
    };
    // Each case starts again from the real table, so only one edit is in play and the expected
    // message must come from it.
    for (const auto& c : cases) {
        const Outcome o = generate(replaced(table, c.from, c.to));
        // A non-zero status is what fails the build. The message check then ties that failure to
        // this edit rather than to some other error.
        EXPECT_NE(0, o.status) << c.what;
        EXPECT_NE(std::string::npos, o.output.find(c.message)) << c.what << ": " << o.output;
    }
}

}  // namespace
