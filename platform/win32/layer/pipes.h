// Platform layer internals: test hooks of the named pipes.
#pragma once

#include <cstdint>

namespace qvplatform {
namespace testhooks {

// How often the pipes' reactor thread has woken up so far (each return from its poll), so that a
// test can see that it sleeps while it cannot make progress.
uint64_t pipeReactorWakeups();

}  // namespace testhooks
}  // namespace qvplatform
