// The main of every test executable: gives the process a platform root of its own before any
// test (or any use of the platform layer) runs, and removes it afterwards.
//
// The root is made before the system's static objects are constructed: some of them use the
// platform layer while the program loads (the load-time default language asks for the host's
// run-time module), and the layer settles its root at its first use.
#include "tests/support/process_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The root this process made ("" in a death-test child, which keeps its parent's). A plain array:
// it is written before any object with a constructor exists.
char ownRoot[64];

bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) {
            return true;
        }
    }
    return false;
}

// Runs among the first initialisers of the program (priority 101 comes before every static object
// without one); the C library hands it the program's arguments.
__attribute__((constructor(101))) void makeOwnRoot(int argc, char** argv, char**) {
    // A death-test child re-executes this binary: it keeps the root of the test that started it.
    if (isDeathTestChild(argc, argv)) {
        return;
    }
    qvtest::makeProcessRoot("qvtest", ownRoot);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const int result = RUN_ALL_TESTS();
    if (ownRoot[0] != '\0' && std::getenv("QVTEST_KEEP_ROOT") == nullptr) {
        qvtest::removeProcessRoot(ownRoot);
    }
    return result;
}
