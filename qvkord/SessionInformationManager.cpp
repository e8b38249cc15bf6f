/*
 * Manages the shared session table on behalf of one process. The constructor and destructor purge
 * entries, and every public operation except getSessions works on table_ under a lock the caller
 * holds, scanning slots in order and clearing the entries of ended owners through
 * clearOfEndedOwner. reserve asks conflicting sessions to close, giving up the lock around each
 * request through withTableReleased and rescanning afterwards. addSession stamps each entry with a
 * process-wide recording number and starts a listener for AnyProcess entries, and removeSession
 * stops that listener again. The localized variants convert resource names between a language's
 * code page and UTF-8 around the plain operations.
 */
#include "qvkord/SessionInformationManager.h"

#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvxlator/qvxlator.h"
#include "krivi/iviwrapper/ivi.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qvkord {

namespace {

// The class that reserveDevice passes to reserve.
constexpr std::int32_t kDefaultReservationClass = 2;

// Any common bit counts. Channels that differ by 64, such as 0 and 64, share a bit.
bool sharesChannel(const SessionInformation& entry, std::uint64_t mask) {
    return (entry.channelMask & mask) != 0;
}

// A session that a reservation has asked to close: its owner, its handle and the recording
// number of its entry. The handle alone would not do: once the session has closed, another open
// of its owner may get the same handle from the engine and record a new session with it.
struct AskedSession {
    std::int32_t processId;
    std::uint32_t session;
    std::uint32_t recording;
};

bool wasAsked(const qvtpl::Vector<AskedSession>& asked, const SessionInformation& entry) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (asked[i].processId == entry.processId && asked[i].session == entry.session &&
            asked[i].recording == entry.recording) {
            return true;
        }
    }
    return false;
}

// The last recording number handed out in this process. One counter for every manager of the
// process, so that no two of them stamp the same number.
std::atomic<std::uint32_t> lastRecording{0};

// The next recording number of the process; never 0, which marks an entry of a writer that keeps
// no numbers.
std::uint32_t nextRecording() {
    // When the counter wraps past 0xFFFFFFFF it yields 0, which is skipped, so the next number is
    // 1.
    std::uint32_t number = ++lastRecording;
    while (number == 0) {
        number = ++lastRecording;
    }
    return number;
}

// The translator language id of a language code; an invalid code is reported.
std::int32_t languageId(std::int32_t language, qverr::Status& status) {
    return qvxlator::toLanguageId(language, status);
}

}  // namespace

SessionInformationManager::SessionInformationManager(SharedMemoryInterface& memory,
                                                     AutoCloseManagerInterface& autoClose,
                                                     ProcessCheckerInterface& processes, qverr::Status& status)
    : memory_(memory), autoClose_(autoClose), processes_(processes) {
    // On an earlier error table_ keeps its default count of 0, so every later scan sees no slots.
    if (status.isError()) {
        return;
    }
    // The slot count is the memory size divided by 320; for 0xA0000 bytes that is 655360 / 320 =
    // 2048.
    table_ = SessionInformationTable(memory.data(), memory.size());
    purge(status);
}

SessionInformationManager::~SessionInformationManager() {
    // A destructor cannot report, so the purge's errors go to a status that is dropped.
    qverr::Status scratch;
    purge(scratch);
}

void SessionInformationManager::lock(qverr::Status& status) {
    memory_.lock(status);
}

void SessionInformationManager::unlock() {
    memory_.unlock();
}

void SessionInformationManager::setCloseFunction(CloseFunction close, qverr::Status& status) {
    autoClose_.setCloseFunction(close, status);
}

void SessionInformationManager::purge(qverr::Status& status) {
    // Unlike the public operations, purge takes the lock itself.
    ScopedLock guard(memory_, status);
    if (!guard.isLocked()) {
        return;
    }
    const std::int32_t self = processes_.currentProcessId();
    for (std::size_t slot = table_.nextUsed(0); slot < table_.count(); slot = table_.nextUsed(slot + 1)) {
        const SessionInformation entry = table_.read(slot);
        // Entries with session 0 are never purged. Entries with this process's id go too: in the
        // constructor they belong to an ended process that had the same id, and in the destructor
        // they are this process's own.
        if (entry.session != 0 && (entry.processId == self || hasEnded(entry, status))) {
            clearOfEndedOwner(slot, entry);
        }
    }
}

bool SessionInformationManager::hasEnded(const SessionInformation& entry, qverr::Status& status) {
    return !processes_.isProcessAlive(entry.processId, status);
}

void SessionInformationManager::clearOfEndedOwner(std::size_t slot, const SessionInformation& entry) {
    table_.clear(slot);
    // Only AnyProcess entries have a listener, so only their auto-close objects are removed.
    if (entry.autoCloseBehavior == static_cast<std::int32_t>(AutoCloseBehavior::AnyProcess)) {
        autoClose_.removeObjectsOf(entry.processId, entry.session);
    }
}

std::size_t SessionInformationManager::findOwn(std::uint32_t session) const {
    const std::int32_t self = processes_.currentProcessId();
    for (std::size_t slot = table_.nextUsed(0); slot < table_.count(); slot = table_.nextUsed(slot + 1)) {
        const SessionInformation entry = table_.read(slot);
        // Both fields must match, so a handle recorded by another process is never taken for this
        // process's own.
        if (entry.session == session && entry.processId == self) {
            return slot;
        }
    }
    return table_.count();
}

template <class Close>
void SessionInformationManager::withTableReleased(ScopedLock* holder, qverr::Status& status, Close close) {
    // With no guard the manager's own lock is given up and retaken directly.
    if (holder != nullptr) {
        holder->release();
    } else {
        unlock();
    }
    close();
    // The relock uses a fresh status, so it is attempted even when the close set an error; its
    // outcome is then moved into status.
    qverr::Status relock;
    if (holder != nullptr) {
        holder->retake(relock);
    } else {
        lock(relock);
    }
    status.moveFrom(relock);
}

void SessionInformationManager::reserve(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode,
                                        std::int32_t reservationClass, std::uint64_t channelMask,
                                        std::int32_t priority, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    const std::int32_t self = processes_.currentProcessId();
    // While the table is given up for a close, another open may record its session in a slot the
    // scan has already passed (the one the closed session left, say). So after each close the
    // scan starts again from the first slot. The sessions asked so far are passed over: nothing
    // waits for an asked session to leave the table, and asking it again would not end. They are
    // known by owner, handle and recording number: a session recorded meanwhile with the handle
    // of one that closed is another session, and is met like any other.
    qvtpl::Vector<AskedSession> asked;
    // Slots are scanned from `from`, which moves past each slot handled and goes back to 0 after a
    // close.
    std::size_t from = 0;
    while (!status.isError()) {
        const std::size_t slot = table_.nextUsed(from);
        if (slot >= table_.count()) {
            break;
        }
        from = slot + 1;
        const SessionInformation entry = table_.read(slot);
        // Skipped entries are not even checked for an ended owner.
        if (entry.deviceId != deviceId || wasAsked(asked, entry)) {
            continue;
        }
        const bool conflicts = entry.reservationClass == reservationClass && sharesChannel(entry, channelMask);
        bool mayClose = false;
        // No liveness check is needed for this process's entries. Their refusal rules apply before
        // the class and channel test.
        if (entry.processId == self) {
            if (entry.autoCloseBehavior == static_cast<std::int32_t>(AutoCloseBehavior::Never) ||
                entry.priority > priority) {
                qverr::raise(status, errorCode, "errorCodeIfResourceReserved", QVERR_SOURCE_LOCATION());
                return;
            }
            mayClose = conflicts;
        } else {
            // hasEnded may set status; the loop condition then ends the scan.
            if (hasEnded(entry, status)) {
                clearOfEndedOwner(slot, entry);
                continue;
            }
            if (!conflicts) {
                continue;
            }
            mayClose = entry.autoCloseBehavior == static_cast<std::int32_t>(AutoCloseBehavior::AnyProcess) &&
                       entry.priority <= priority;
            // The loop condition stops the scan after this refusal; the return below is not
            // reached.
            if (!mayClose) {
                qverr::raise(status, errorCode, "errorCodeIfResourceReserved", QVERR_SOURCE_LOCATION());
            }
        }
        if (mayClose) {
            // The session is recorded before the close is requested, so the rescan passes over it
            // even if it stays in the table.
            asked.pushBack(AskedSession{entry.processId, entry.session, entry.recording}, status);
            if (status.isError()) {
                return;
            }
            // The close runs with the lock given up, so the session's owner can take the lock and
            // remove its entry. An error from requestClose ends the loop once the lock is back.
            withTableReleased(holder, status, [&] {
                autoClose_.requestClose(entry.processId, entry.session,
                                        static_cast<AutoCloseBehavior>(entry.autoCloseBehavior), status);
            });
            // Sessions recorded while the lock was given up may sit in slots already passed, so
            // the scan starts again from the first slot.
            from = 0;
        }
    }
}

void SessionInformationManager::reserveDevice(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode,
                                              qverr::Status& status) {
    // All 64 mask bits are set, so every class-2 entry of the device shares a channel. With
    // priority 0, any entry whose priority is above 0 refuses the new session.
    reserve(holder, deviceId, errorCode, kDefaultReservationClass, ~std::uint64_t{0}, 0, status);
}

template <class Visit>
bool SessionInformationManager::findLive(std::int32_t deviceId, qverr::Status& status, Visit visit) {
    // An error stops the scan, and the result is then false.
    for (std::size_t slot = table_.nextUsed(0); slot < table_.count() && !status.isError();
         slot = table_.nextUsed(slot + 1)) {
        const SessionInformation entry = table_.read(slot);
        if (entry.deviceId != deviceId) {
            continue;
        }
        // An ended owner's entry is cleared and never passed to visit.
        if (hasEnded(entry, status)) {
            clearOfEndedOwner(slot, entry);
        } else if (visit(entry)) {
            return true;
        }
    }
    return false;
}

bool SessionInformationManager::isReserved(ScopedLock*, std::int32_t deviceId, AutoCloseBehavior behaviour,
                                           std::int32_t reservationClass, std::uint64_t channelMask,
                                           qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    // The behaviour must match exactly; a different behaviour on a shared channel does not count.
    return findLive(deviceId, status, [&](const SessionInformation& entry) {
        return entry.autoCloseBehavior == static_cast<std::int32_t>(behaviour) &&
               entry.reservationClass == reservationClass && sharesChannel(entry, channelMask);
    });
}

bool SessionInformationManager::isDeviceInUse(ScopedLock*, std::int32_t deviceId, qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    // The first live entry ends the scan, so ended entries after it are not cleared.
    return findLive(deviceId, status, [](const SessionInformation&) { return true; });
}

void SessionInformationManager::addSessionLocalized(ScopedLock* holder, const SessionInformation& entry,
                                                    std::int32_t language, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // One extra byte terminates the copy, since the 260-byte field itself may lack a terminator.
    char name[sizeof entry.resourceName + 1];
    std::memcpy(name, entry.resourceName, sizeof entry.resourceName);
    name[sizeof entry.resourceName] = '\0';
    qvtpl::BasicString utf8;
    qvtxu::mbsToUtf8(name, languageId(language, status), qvtxu::StringTarget{utf8, status}, status);
    if (status.isError()) {
        return;
    }
    SessionInformation converted = entry;
    // The converted name is cut again to 254 bytes at a UTF-8 character boundary.
    setResourceName(converted, utf8.c_str());
    addSession(holder, converted, status);
}

void SessionInformationManager::addSession(ScopedLock*, const SessionInformation& entry, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    SessionInformation stored = entry;
    if (stored.processId == 0) {
        // Process id 0 stands for the calling process.
        stored.processId = processes_.currentProcessId();
    }
    stored.recording = nextRecording();
    const bool listens = stored.autoCloseBehavior == static_cast<std::int32_t>(AutoCloseBehavior::AnyProcess);
    if (listens) {
        // The listener starts before the entry is written, so an AnyProcess entry never sits in
        // the table without one.
        autoClose_.startThread(stored.session, status);
    }
    if (!status.isError()) {
        // The first slot that passes the emptiness test is reused.
        const std::size_t slot = table_.firstEmpty();
        if (slot < table_.count()) {
            table_.write(slot, stored);
        } else {
            qverr::raiseWithElaboration(status, ivierrors::ERR_INSTR_SPECIFIC, "ivierrors::ERR_INSTR_SPECIFIC",
                                        QVERR_SOURCE_LOCATION(), "kVeskMaxNumSessionsExceeded");
        }
    }
    // The listener is stopped only when it was started and the entry could not be stored; the stop
    // reports into stop.local().
    if (status.isError() && listens) {
        qverr::StatusHolder stop(status);
        autoClose_.stopThread(stored.session, stop.local());
    }
}

void SessionInformationManager::getResourceName(ScopedLock*, std::uint32_t session, std::size_t bufferSize,
                                                char* buffer, qverr::Status& status) {
    // A zero-size buffer has no room even for the terminator.
    if (status.isError() || bufferSize == 0 || buffer == nullptr) {
        return;
    }
    const std::size_t slot = findOwn(session);
    if (slot == table_.count()) {
        return;
    }
    const SessionInformation entry = table_.read(slot);
    // strnlen stops at the field's 260 bytes; bufferSize - 1 leaves room for the terminator.
    // Example: bufferSize 4 and the name "abé" (4 bytes) give "ab".
    const std::size_t length =
        utf8PrefixLength(entry.resourceName, strnlen(entry.resourceName, sizeof entry.resourceName), bufferSize - 1);
    std::memcpy(buffer, entry.resourceName, length);
    buffer[length] = '\0';
}

void SessionInformationManager::getResourceNameLocalized(ScopedLock* holder, std::uint32_t session,
                                                         std::size_t bufferSize, char* buffer, std::int32_t language,
                                                         qverr::Status& status) {
    if (status.isError() || bufferSize == 0 || buffer == nullptr) {
        return;
    }
    // Zero-filled, so utf8[0] stays '\0' when no entry was found.
    char utf8[sizeof(SessionInformation::resourceName)] = {};
    getResourceName(holder, session, sizeof utf8, utf8, status);
    const std::int32_t id = languageId(language, status);
    if (status.isError() || utf8[0] == '\0') {
        return;  // also when nothing was found: the buffer stays as it is
    }
    // Character by character, so that the text is cut between characters of the code page.
    qvtpl::BasicString converted;
    const char* end = utf8 + std::strlen(utf8);
    for (const char* at = utf8; at < end;) {
        const char* next = at;
        // decodeUtf8 moves next past exactly one character; next - at is its byte count.
        qvtxu::decodeUtf8(next, end);
        char character[8] = {};
        // At most 4 bytes are copied, and the zeroed rest terminates the single character for
        // utf8ToMbs.
        std::memcpy(character, at, std::min<std::size_t>(static_cast<std::size_t>(next - at), 4));
        qvtpl::BasicString one;
        qvtxu::utf8ToMbs(character, id, qvtxu::StringTarget{one, status}, status);
        if (status.isError()) {
            return;
        }
        // Stops before a character that would not fit with the terminator. Example: with
        // bufferSize 3 and two-byte characters, the first makes 2 and the second would make 4 > 2.
        if (converted.size() + one.size() > bufferSize - 1) {
            break;
        }
        converted.append(one.c_str(), status);
        at = next;
    }
    if (status.isError()) {
        return;
    }
    // The caller's buffer is written only after the whole conversion succeeded.
    std::memcpy(buffer, converted.c_str(), converted.size());
    buffer[converted.size()] = '\0';
}

void SessionInformationManager::getChannelMasks(ScopedLock*, std::int32_t deviceId,
                                                qvtpl::Vector<std::uint64_t>& masks, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    masks.clear();
    findLive(deviceId, status, [&](const SessionInformation& entry) {
        masks.pushBack(entry.channelMask, status);
        // Returning false makes findLive visit every live entry; a failed pushBack ends the scan
        // through status.
        return false;
    });
}

void SessionInformationManager::getSessions(std::int32_t deviceId, qvtpl::Vector<SessionInformation>& sessions,
                                            qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    sessions.clear();
    qvtpl::Vector<SessionInformation> copy;
    copy.resize(table_.count(), status);
    {
        // The lock is held only while copying. The liveness checks run after it is given up, which
        // is why this operation clears no entries.
        ScopedLock guard(memory_, status);
        if (!guard.isLocked()) {
            return;
        }
        for (std::size_t slot = 0; slot < table_.count(); ++slot) {
            copy[slot] = table_.read(slot);
        }
    }
    for (const SessionInformation& entry : copy) {
        if (status.isError()) {
            return;
        }
        // Empty slots are in the copy too and are filtered here.
        if (!entry.isEmpty() && entry.deviceId == deviceId && !hasEnded(entry, status)) {
            sessions.pushBack(entry, status);
        }
    }
}

void SessionInformationManager::removeSession(ScopedLock*, std::uint32_t session, qverr::Status& status) {
    // Handle 0 is never looked up.
    if (status.isError() || session == 0) {
        return;
    }
    const std::size_t slot = findOwn(session);
    if (slot == table_.count()) {
        return;
    }
    if (table_.read(slot).autoCloseBehavior == static_cast<std::int32_t>(AutoCloseBehavior::AnyProcess)) {
        // An error from stopping the listener does not keep the slot from being cleared.
        autoClose_.stopThread(session, status);
    }
    table_.clear(slot);
}

}  // namespace qvkord
