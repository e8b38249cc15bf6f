// The platform library's trace facility: a process-wide trace object with one destination, the
// debugger output. No component of the system writes trace lines; the objects exist, are built
// when the library loads and are torn down when it unloads.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>

namespace qvploma {

// Formats into a 512-byte buffer (truncating; the text always ends at the buffer's last byte at
// the latest) and sends the text to the debugger output.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvploma

namespace qvtavrelremote {
namespace nQVPLOMA000 {

class iTraceDestination {
public:
    virtual ~iTraceDestination() = default;
    // Prints `length` characters of `text` (fewer when a NUL comes first).
    virtual void printCounted(const char* text, std::size_t length) = 0;
    virtual void print(const char* text) = 0;
    virtual void flush() = 0;
    // Copies the destination's description into `buffer` of `length` bytes, always terminating
    // it (nothing with length 0); returns the description's full size with its terminator.
    virtual std::size_t describe(char* buffer, std::size_t length) const = 0;
    virtual bool isReady() const = 0;
    virtual void close() = 0;
    virtual const char* name() const = 0;
};

// The debugger-output destination.
class tConsoleTraceDestination : public iTraceDestination {
public:
    void printCounted(const char* text, std::size_t length) override;
    void print(const char* text) override;
    void flush() override {}
    std::size_t describe(char* buffer, std::size_t length) const override;  // " --destination ploma"
    bool isReady() const override { return true; }
    void close() override {}
    const char* name() const override { return "qvsdbg_printf"; }
};

class tTrace {
public:
    // Creates the critical section that orders its writers; without one (no memory) the trace
    // writes unordered.
    explicit tTrace(iTraceDestination* destination) noexcept;
    // Deletes the critical section when one was created.
    virtual ~tTrace();

    tTrace(const tTrace&) = delete;
    tTrace& operator=(const tTrace&) = delete;

    iTraceDestination* destination() const noexcept { return destination_; }
    // Sends one text to the destination, one writer at a time.
    void write(const char* text);

private:
    iTraceDestination* destination_;
    CRITICAL_SECTION section_{};
    bool sectionCreated_ = false;
};

// The process-wide trace object and its destination.
tTrace& processTrace();

}  // namespace nQVPLOMA000
}  // namespace qvtavrelremote
