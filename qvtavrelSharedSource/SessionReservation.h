// The scope object through which a client session open records its session in the machine-wide
// session table: made while the open holds the table lock, it finds the device, closes or refuses
// on conflicting sessions and records the new one; unless the open marks it committed, its end
// takes the entry back. A simulated session records nothing.
#pragma once

#include "qvkord/DeviceFinder.h"
#include "qvkord/SessionInformationManager.h"

#include <cstdint>
#include <memory>

namespace qvtavrelremote {

class SessionReservation {
public:
    // Throws qverr::Exception with the status of the failing step: the device lookup, the
    // reservation (`errorCode` for a conflicting session that may not be closed, -52007 when its
    // owner does not answer in time), or the recording.
    SessionReservation(qvkord::ScopedLock* holder, const char* resourceName, std::uint32_t session, bool simulated,
                       qvkord::SessionInformationManagerInterface* manager, qvkord::CloseFunction close,
                       std::int32_t errorCode, qvkord::DeviceFinderInterface& finder, qvkord::AutoCloseBehavior behaviour,
                       std::int32_t reservationClass, std::uint64_t channelMask, std::uint64_t channelCount,
                       std::int32_t priority, const std::uint32_t token[4]);
    // Removes the entry unless the session is simulated or the reservation committed.
    ~SessionReservation();
    SessionReservation(const SessionReservation&) = delete;
    SessionReservation& operator=(const SessionReservation&) = delete;

    // The session open succeeded: the entry stays.
    void commit() noexcept { committed_ = true; }

private:
    qvkord::ScopedLock* holder_;
    std::uint32_t session_;
    bool simulated_;
    qvkord::SessionInformationManagerInterface* manager_;
    bool committed_ = false;
};

// Makes a reservation (see the constructor); throws as it does.
std::unique_ptr<SessionReservation> makeSessionReservation(
    qvkord::ScopedLock* holder, const char* resourceName, std::uint32_t session, bool simulated,
    qvkord::SessionInformationManagerInterface* manager, qvkord::CloseFunction close, std::int32_t errorCode,
    qvkord::DeviceFinderInterface& finder, qvkord::AutoCloseBehavior behaviour, std::int32_t reservationClass,
    std::uint64_t channelMask, std::uint64_t channelCount, std::int32_t priority, const std::uint32_t token[4]);

}  // namespace qvtavrelremote
