// A bound on a call that a regression would leave hanging, for the test suites.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "tests/support/guard.h"

namespace qvtest {

// Runs `call` on a thread of its own and gives its result. When it has not returned within the
// guard (kGuard) the test fails and its process ends at once: the call would hang the suite
// otherwise.
template <class Call>
auto withinGuard(Call call) -> std::invoke_result_t<Call> {
    using Result = std::invoke_result_t<Call>;
    std::packaged_task<Result()> task(std::move(call));
    std::future<Result> result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(kGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return within " << kGuardMs / 1000 << " s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    return result.get();
}

}  // namespace qvtest
