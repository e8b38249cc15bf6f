// Calls into a stand-in's control interface that a test resolved by name.
#pragma once

#include <utility>

namespace qvtest {

// Calls `function` with `args`. A function that could not be resolved (its failure already
// reported) is not called: the call gives the result type's default value, so that a test whose
// set-up failed part-way fails cleanly instead of crashing the test process.
template <class R, class... P, class... A>
R callControl(R (*function)(P...), A&&... args) {
    if (function == nullptr) {
        return R();
    }
    return function(std::forward<A>(args)...);
}

}  // namespace qvtest
