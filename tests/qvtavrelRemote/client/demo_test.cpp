// The demo's programs in a root of their own: the owner (a C program that loads the root's driver
// itself) serves, client A sets and measures, client B reads A's level and is refused a change
// once it lowered itself to read; the owner stops serving and closes its driver session.
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string example(const std::string& name) {
    return std::string(QV_EXAMPLES_DIR) + "/" + name;
}

// Runs a program to its end and returns what it printed.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

TEST(Demo, TwoClientsShareTheOwnersInstrument) {
    ASSERT_EQ(0, std::system(example("demo_setup").c_str()));
    const std::string owner =
        std::filesystem::relative(example("demo_owner"), QV_TEST_HELPER_DIR).string();
    qvtest::HelperProcess process(owner, {});
    std::string line;
    for (int i = 0; i < 3 && line.find("ready") == std::string::npos; ++i) {
        line = process.readLine();
    }
    ASSERT_NE(std::string::npos, line.find("ready")) << line;
    EXPECT_NE(std::string::npos, line.find("[owner    pid " + std::to_string(process.pid()) + "]")) << line;

    const std::string a = run(example("demo_client") + " A");
    EXPECT_NE(std::string::npos, a.find("set 1.5 V on channel 0: ok")) << a;
    EXPECT_NE(std::string::npos, a.find("channel 0 measures 1.500 V")) << a;
    EXPECT_NE(std::string::npos, a.find("[client A pid ")) << a;
    EXPECT_NE(std::string::npos, a.find("close: ok")) << a;

    const std::string b = run(example("demo_client") + " B");
    EXPECT_NE(std::string::npos, b.find("channel 0 measures 1.500 V")) << b;
    EXPECT_NE(std::string::npos, b.find("lower own privilege to read (1): ok")) << b;
    EXPECT_NE(std::string::npos, b.find("set 2.0 V on channel 0, refused on purpose: 0xBFFA4003 The request was refused"))
        << b;
    EXPECT_NE(std::string::npos, b.find("close: ok")) << b;

    EXPECT_EQ(0, process.wait());
    std::string rest;
    for (std::string more = process.readLine(); more != "<eof>" && more != "<timeout>"; more = process.readLine()) {
        rest += more + "\n";
    }
    EXPECT_NE(std::string::npos, rest.find("stop serving (qvTavrelRemote_FreeServer): ok")) << rest;
    EXPECT_NE(std::string::npos, rest.find("close the driver session: ok")) << rest;
}

TEST(Demo, ItsProgramsSayWhatTheyDoAndWhichRootTheyUse) {
    const std::string root = qvtest::root();
    for (const char* program : {"demo_setup", "demo_owner"}) {
        SCOPED_TRACE(program);
        const std::string help = run(example(program) + " --help");
        EXPECT_NE(std::string::npos, help.find("usage: " + std::string(program))) << help;
        EXPECT_NE(std::string::npos, help.find("Platform root: " + root)) << help;
    }
    // Asked for help, the set-up prepares nothing.
    EXPECT_FALSE(std::filesystem::exists(root + "/ProgramData/Quorvane/SysConfig/devices.txt"));
}

}  // namespace
