// The main of every test executable: gives the process a platform root of its own before any
// test (or any use of the platform layer) runs, and removes it afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A death-test child re-executes this binary: it keeps the root of the test that started it.
    std::string ownRoot;
    if (!isDeathTestChild(argc, argv)) {
        char tmpl[] = "/tmp/qvtest.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        ownRoot = tmpl;
        ::setenv("QVPLATFORM_ROOT", ownRoot.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const int result = RUN_ALL_TESTS();
    if (!ownRoot.empty() && std::getenv("QVTEST_KEEP_ROOT") == nullptr) {
        ::nftw(ownRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return result;
}
