// Controls of the platform layer for tests and the demo: where debugger output goes, and failures
// of COM task-memory allocation on request. The system never calls these.
#pragma once

#include <functional>
#include <string>

namespace qvplatform {
namespace testing {

// OutputDebugStringA/W hand their text (UTF-8) to this sink. Without one (the default, and after
// passing an empty function) the text is dropped, as it is on Windows without a debugger.
void setDebugOutputSink(std::function<void(const std::string& text)> sink);

// Makes the next `count` calls of CoTaskMemAlloc (and of CoTaskMemRealloc with a size) fail as if
// memory were exhausted. 0 ends the failures.
void failCoTaskMemAllocations(unsigned count);

}  // namespace testing
}  // namespace qvplatform
