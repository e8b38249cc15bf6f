// Support shared by the test suites.
//
// Each test process runs with a platform root of its own (set up by the test main before any
// test runs); helper processes started by a test inherit it and so share the test's "machine".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvtest {

// The root folder of this test process (QVPLATFORM_ROOT).
std::string root();

// Copies the stand-in library lib<name>.so from the build into the root's system folder, under
// lib<installedAs>.so (default: the same name), so that LoadLibrary("<installedAs>.dll") finds it.
void installStandin(const std::string& name, const std::string& installedAs = std::string());

// Path of a helper executable built for the tests.
std::string helperPath(const std::string& name);

// Writes a whole file (creating its folders).
void writeFile(const std::string& hostPath, const std::string& bytes);
// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& hostPath);

// A name unique to this test process, for pipes and other machine-wide objects.
std::string uniqueName(const std::string& stem);

// Sets the time zone (TZ, then tzset) for tests of local time; the destructor puts back the zone
// the process had before the first set().
class ScopedTimeZone {
public:
    ScopedTimeZone();
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // A POSIX TZ value such as "UTC0", "JST-9" or "EST5EDT,M3.2.0,M11.1.0".
    void set(const char* tz);

private:
    bool hadTz_ = false;
    std::string saved_;
};

// Runs `call` on a thread of its own and gives its result. When it has not returned within 3 s
// the test fails and its process ends at once: the call would hang the suite otherwise.
template <class Call>
auto within3s(Call call) -> std::invoke_result_t<Call> {
    using Result = std::invoke_result_t<Call>;
    std::packaged_task<Result()> task(std::move(call));
    std::future<Result> result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return within 3 s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    return result.get();
}

}  // namespace qvtest
