// Platform layer internals: test hooks of the named pipes.
#pragma once

#include "platform/win32/win32_types.h"

#include <cstdint>
#include <functional>

namespace qvplatform {
namespace testhooks {

// How often the pipes' reactor thread has woken up so far (each return from its poll), so that a
// test can see that it sleeps while it cannot make progress.
uint64_t pipeReactorWakeups();

// The next ConnectNamedPipe (of any thread) fails at once with `error`, as an unexpected refusal;
// nothing is registered.
void failNextConnectNamedPipe(DWORD error);

// `pause` runs once, on the thread that issues the next ConnectNamedPipe, ReadFile or WriteFile
// of a pipe, after the call found the pipe's end and before it registers the operation, so that
// a test can close the handle in between. An empty function disarms it.
void pauseNextPipeOperation(std::function<void()> pause);

}  // namespace testhooks
}  // namespace qvplatform
