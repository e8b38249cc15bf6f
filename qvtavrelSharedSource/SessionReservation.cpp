/*
 * Records a non-simulated client session in the session table. The work is done in a fixed order,
 * and each step's status is thrown before the next step starts: look up the device, hand over the
 * close function, reserve the device, then add the filled-in session entry. The destructor later
 * takes the entry back unless commit was called. If the constructor throws, the destructor never
 * runs, so removeSession is only reached for an entry that addSession accepted.
 */
#include "qvtavrelSharedSource/SessionReservation.h"

#include "foundation/qverr/Exception.h"

namespace qvtavrelremote {

namespace {

// The identifier of the device behind `resourceName`; throws the lookup's failure.
// The finder's lookup with its own not-found code and expert list, none of the optional outputs.
std::int32_t findDeviceId(qvkord::DeviceFinderInterface& finder, const char* resourceName) {
    qverr::Status status;
    // The outputs start at zero. Only deviceId leaves this function; productId and expert are
    // discarded after the call.
    std::int32_t deviceId = 0;
    std::uint32_t productId = 0;
    std::int32_t expert = -1;
    finder.lookUpDeviceByUtf8Name(resourceName, deviceId, productId, expert, status);
    // A failed lookup throws here, so the zero deviceId is never returned.
    status.throwIfError();
    return deviceId;
}

}  // namespace

SessionReservation::SessionReservation(qvkord::ScopedLock* holder, const char* resourceName, std::uint32_t session,
                                       bool simulated, qvkord::SessionInformationManagerInterface* manager,
                                       qvkord::CloseFunction close, std::int32_t errorCode,
                                       qvkord::DeviceFinderInterface& finder, qvkord::AutoCloseBehavior behaviour,
                                       std::int32_t reservationClass, std::uint64_t channelMask,
                                       std::uint64_t channelCount, std::int32_t priority,
                                       const std::uint32_t token[4])
    : holder_(holder), session_(session), simulated_(simulated), manager_(manager) {
    // A simulated session returns before the finder or the manager is used. The destructor checks
    // the same flag, so nothing is ever added or removed for it.
    if (simulated) {
        return;
    }
    // The lookup comes first, so an unknown resource name throws before the session table is
    // changed at all.
    const std::int32_t deviceId = findDeviceId(finder, resourceName);
    {
        qverr::Status status;
        // The close function is handed to the manager before the reservation, so it is already in
        // place when reserve runs.
        manager->setCloseFunction(close, status);
        status.throwIfError();
    }
    {
        qverr::Status status;
        manager->reserve(holder, deviceId, errorCode, reservationClass, channelMask, priority, status);
        status.throwIfError();
    }
    // Value-initialised, so every field not assigned below starts at zero.
    qvkord::SessionInformation entry{};
    entry.deviceId = deviceId;
    entry.session = session;
    entry.processId = 0;  // the recording process
    entry.autoCloseBehavior = static_cast<std::int32_t>(behaviour);
    entry.reservationClass = reservationClass;
    entry.channelMask = channelMask;
    entry.channelCount = channelCount;
    entry.priority = priority;
    // A null token gives four zero words; otherwise all four words are copied.
    for (int i = 0; i < 4; ++i) {
        entry.token[i] = token != nullptr ? token[i] : 0;
    }
    qvkord::setResourceName(entry, resourceName);
    // A fresh status, since the earlier ones belonged to the inner scopes.
    qverr::Status status;
    manager->addSession(holder, entry, status);
    status.throwIfError();
}

// The failure status of removeSession is dropped, so the destructor never throws.
SessionReservation::~SessionReservation() {
    if (simulated_ || committed_) {
        return;
    }
    qverr::Status dropped;
    // Passes the same holder pointer that reserve and addSession received.
    manager_->removeSession(holder_, session_, dropped);
}

std::unique_ptr<SessionReservation> makeSessionReservation(
    qvkord::ScopedLock* holder, const char* resourceName, std::uint32_t session, bool simulated,
    qvkord::SessionInformationManagerInterface* manager, qvkord::CloseFunction close, std::int32_t errorCode,
    qvkord::DeviceFinderInterface& finder, qvkord::AutoCloseBehavior behaviour, std::int32_t reservationClass,
    std::uint64_t channelMask, std::uint64_t channelCount, std::int32_t priority, const std::uint32_t token[4]) {
    // Only forwards to the constructor. Resetting the returned pointer runs the destructor, which
    // removes the entry unless the reservation was committed.
    return std::make_unique<SessionReservation>(holder, resourceName, session, simulated, manager, close, errorCode,
                                                finder, behaviour, reservationClass, channelMask, channelCount,
                                                priority, token);
}

}  // namespace qvtavrelremote
