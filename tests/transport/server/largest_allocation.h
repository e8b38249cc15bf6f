// The largest single allocation through operator new in this test process since the last
// reset, for tests that a peer's bytes never make the server allocate more than they hold.
// While armed, a request above the refusal size fails with std::bad_alloc instead of being
// served, so that a fault shows as a recorded size and never as a machine out of memory.
#pragma once

#include <cstddef>

namespace qvtest {

// Starts recording from 0; requests above `refuseAbove` bytes fail.
void armLargestAllocation(size_t refuseAbove);
void disarmLargestAllocation();
// The largest request since arming (refused ones included).
size_t largestAllocation();

}  // namespace qvtest
