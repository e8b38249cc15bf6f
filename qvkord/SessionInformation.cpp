/*
 * Reads and writes the shared session table as whole 320-byte entries, each copied with memcpy at
 * offset slot × entry size, and scans it for used and empty slots with the emptiness test. It also
 * copies resource names into entries, cut at a UTF-8 character boundary.
 */
#include "qvkord/SessionInformation.h"

#include <cstring>

namespace qvkord {

// The recording number is left out, so an entry that holds nothing but a recording number still
// counts as empty.
bool SessionInformation::isEmpty() const noexcept {
    return deviceId == 0 && session == 0 && processId == 0 && autoCloseBehavior == 0 && reservationClass == 0 &&
           channelMask == 0 && channelCount == 0 && priority == 0 && token[0] == 0 && token[1] == 0 &&
           token[2] == 0 && token[3] == 0 && resourceName[0] == '\0';
}

SessionInformation SessionInformationTable::read(std::size_t slot) const noexcept {
    SessionInformation entry;
    // The slot is not checked here; callers keep it below count().
    std::memcpy(&entry, base_ + slot * sizeof entry, sizeof entry);
    return entry;
}

void SessionInformationTable::write(std::size_t slot, const SessionInformation& entry) noexcept {
    std::memcpy(base_ + slot * sizeof entry, &entry, sizeof entry);
}

void SessionInformationTable::clear(std::size_t slot) noexcept {
    std::memset(base_ + slot * sizeof(SessionInformation), 0, sizeof(SessionInformation));
}

std::size_t SessionInformationTable::nextUsed(std::size_t from) const noexcept {
    for (std::size_t slot = from; slot < count_; ++slot) {
        if (!read(slot).isEmpty()) {
            return slot;
        }
    }
    return count_;
}

std::size_t SessionInformationTable::firstEmpty() const noexcept {
    for (std::size_t slot = 0; slot < count_; ++slot) {
        if (read(slot).isEmpty()) {
            return slot;
        }
    }
    return count_;
}

std::size_t utf8PrefixLength(const char* text, std::size_t length, std::size_t maxBytes) noexcept {
    if (length <= maxBytes) {
        return length;
    }
    // Example: "abé" is 4 bytes (a, b, C3, A9) and maxBytes is 3; text[3] is A9, a continuation
    // byte, so cut backs up to 2 and gives "ab". text[cut] stays in range because cut starts below
    // length.
    std::size_t cut = maxBytes;
    // Back up over the continuation bytes of a character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

void setResourceName(SessionInformation& entry, const char* name, std::size_t maxBytes) noexcept {
    // Zeroing the whole field first leaves a null name as the empty text and keeps the terminator
    // and the trailing bytes zero.
    std::memset(entry.resourceName, 0, sizeof entry.resourceName);
    if (name == nullptr) {
        return;
    }
    // Clamped to 259 so that the last byte of the 260-byte field always stays the terminator.
    if (maxBytes > sizeof entry.resourceName - 1) {
        maxBytes = sizeof entry.resourceName - 1;
    }
    const std::size_t length = utf8PrefixLength(name, std::strlen(name), maxBytes);
    std::memcpy(entry.resourceName, name, length);
}

}  // namespace qvkord
