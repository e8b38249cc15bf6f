/*
 * tTrace orders its writers with a critical section and forwards each text to its destination. The
 * console destination formats through debugPrintf to the debugger output. One trace and its
 * destination live as long as the library and are reached through processTrace().
 */
#include "foundation/qvploma/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvploma {

void debugPrintf(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    buffer[sizeof buffer - 1] = '\0';
    OutputDebugStringA(buffer);
}

}  // namespace qvploma

namespace qvtavrelremote {
namespace nQVPLOMA000 {

namespace {
constexpr const char kDescription[] = " --destination ploma";
}

void tConsoleTraceDestination::printCounted(const char* text, std::size_t length) {
    // A format of the form "%.<length>s".
    const std::string format = "%." + std::to_string(length) + "s";
    qvploma::debugPrintf(format.c_str(), text);
}

void tConsoleTraceDestination::print(const char* text) {
    qvploma::debugPrintf("%s", text);
}

std::size_t tConsoleTraceDestination::describe(char* buffer, std::size_t length) const {
    if (buffer != nullptr && length > 0) {
        // With length 8, the first 7 characters and a NUL are copied. The returned 21 tells the
        // caller how many bytes the whole description needs.
        const std::size_t copied = length - 1 < sizeof kDescription - 1 ? length - 1 : sizeof kDescription - 1;
        std::memcpy(buffer, kDescription, copied);
        buffer[copied] = '\0';
    }
    return sizeof kDescription;
}

tTrace::tTrace(iTraceDestination* destination) noexcept
    : destination_(destination), sectionCreated_(InitializeCriticalSectionAndSpinCount(&section_, 0) != FALSE) {}

tTrace::~tTrace() {
    if (sectionCreated_) {
        DeleteCriticalSection(&section_);
        sectionCreated_ = false;
    }
}

void tTrace::write(const char* text) {
    if (destination_ == nullptr || text == nullptr) {
        return;
    }
    if (sectionCreated_) {
        EnterCriticalSection(&section_);
    }
    destination_->print(text);
    if (sectionCreated_) {
        LeaveCriticalSection(&section_);
    }
}

namespace {

// Built when the library loads and torn down when it unloads, the trace first since it names the
// destination.
tConsoleTraceDestination g_consoleDestination;
tTrace g_processTrace(&g_consoleDestination);

}  // namespace

tTrace& processTrace() {
    return g_processTrace;
}

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
