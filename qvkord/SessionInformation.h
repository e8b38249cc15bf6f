// The machine-wide table of open sessions: 2048 entries of 320 bytes one after another in the
// shared memory "qvTavrelRemoteSessionInformation" (little-endian, no header). Every process that
// opens a driver session through the library records it here, so that a new session of the same
// device can find the sessions it conflicts with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvkord {

// One entry, as it lies in the shared memory.
//
// The recording number tells an entry apart from one recorded later by the same process with
// the same session handle (an engine may hand a freed handle out again): the manager that
// records an entry stamps it with the next number of a counter of its process, never 0. A
// writer that keeps no numbers leaves 0 there. Only a reservation, telling the sessions it has
// asked to close from the others, compares it.
struct SessionInformation {
    std::int32_t deviceId;          // 0: the device identifier (the same in every process)
    std::uint32_t session;          // 4: the owner's driver session handle; the auto-close key
    std::int32_t processId;         // 8: the owning process
    std::int32_t autoCloseBehavior; // 12: 0 Never, 1 SameProcess, 2 AnyProcess
    std::int32_t reservationClass;  // 16: only sessions of equal classes conflict (this library: 2)
    std::uint32_t recording;        // 20: the recording number its manager stamped (above), or 0
    std::uint64_t channelMask;      // 24: bit (i mod 64) for every channel i the session uses
    std::uint64_t channelCount;     // 32: channels of the device
    std::int32_t priority;          // 40: signed
    std::uint32_t token[4];         // 44: Token0 .. Token3, 0 when not given
    char resourceName[260];         // 60: UTF-8, zero-terminated, at most 254 bytes

    // Empty: every field but the recording number 0 and the resource name the empty text.
    bool isEmpty() const noexcept;
};

static_assert(sizeof(SessionInformation) == 320, "an entry of the session table is 320 bytes");
static_assert(offsetof(SessionInformation, recording) == 20 && offsetof(SessionInformation, channelMask) == 24 &&
                  offsetof(SessionInformation, priority) == 40 && offsetof(SessionInformation, token) == 44 &&
                  offsetof(SessionInformation, resourceName) == 60,
              "the entry's fields lie at their offsets in the shared memory");

// The longest resource name kept in an entry, in bytes.
inline constexpr std::size_t kMaxResourceNameBytes = 254;

// The name and size of the table's shared memory: exactly 2048 entries.
inline constexpr const char* kSessionInformationName = "qvTavrelRemoteSessionInformation";
inline constexpr std::uint64_t kSessionInformationSize = 0xA0000;

// A view of the table in its memory: slot i is read and written as a whole entry (the caller
// holds the table lock).
class SessionInformationTable {
public:
    SessionInformationTable() = default;
    SessionInformationTable(void* base, std::uint64_t memorySize) noexcept
        : base_(static_cast<unsigned char*>(base)),
          count_(base != nullptr ? static_cast<std::size_t>(memorySize / sizeof(SessionInformation)) : 0) {}

    std::size_t count() const noexcept { return count_; }
    SessionInformation read(std::size_t slot) const noexcept;
    void write(std::size_t slot, const SessionInformation& entry) noexcept;
    void clear(std::size_t slot) noexcept;

    // The first non-empty slot at or after `from`; count() when there is none.
    std::size_t nextUsed(std::size_t from) const noexcept;
    // The first empty slot; count() when there is none.
    std::size_t firstEmpty() const noexcept;

private:
    unsigned char* base_ = nullptr;
    std::size_t count_ = 0;
};

// Copies `name` (UTF-8) into an entry's resource name, cut to at most `maxBytes` bytes at a
// character boundary and zero-terminated; the rest of the field is zeroed.
void setResourceName(SessionInformation& entry, const char* name, std::size_t maxBytes = kMaxResourceNameBytes) noexcept;

// The length of the longest prefix of the UTF-8 text [text, text + length) that ends at a
// character boundary and holds at most `maxBytes` bytes.
std::size_t utf8PrefixLength(const char* text, std::size_t length, std::size_t maxBytes) noexcept;

}  // namespace qvkord
