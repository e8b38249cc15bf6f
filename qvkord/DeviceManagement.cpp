/*
 * Hands out device identifiers that are the same in every process of the machine, keeping them in
 * a shared-memory table guarded by a cross-process mutex. openDeviceIdTable creates that mutex and
 * mapping once per process under a process-local lock, sets up a new table when this process is
 * its first user, and parks both objects in globals that a static object's destructor closes at
 * exit. getDeviceIdForGuid and getDeviceIdForLocation pack their key into bytes and call
 * findOrAdd. findOrAdd holds the cross-process mutex while it scans the slots, and either returns
 * the stored identifier or claims the first free slot with the header's next identifier.
 */
#include "qvkord/DeviceManagement.h"

#include "qvkord/utilities/MutexCrossProcess.h"
#include "qvkord/utilities/sharedMem.h"

#include <cstring>
#include <mutex>
#include <new>

namespace qvkord {

namespace {

constexpr const char* kSoftwareFaultConstant = "qvplomaerr_softwareFaultPLOMAInternalUseOnly";
constexpr const char* kMutexName = "qvtavrelRemoteMutex";
constexpr const char* kMemoryName = "qvtavrelRemoteSharedMem";
// The header holds two int32 values, the next identifier at offset 0 and the initialised marker at
// offset 4.
constexpr std::uint32_t kHeaderSize = 8;
// Each slot holds an int32 identifier, an int32 kind and 16 key bytes; 8 + 512 * 24 = 12296, which
// the static_assert below checks against the size shared with other processes.
constexpr std::uint32_t kSlotSize = 24;
// The kind is stored at slot offset 4 and compared with the key, so a GUID key and a location key
// with equal bytes get separate identifiers.
constexpr std::int32_t kKindGuid = 1;
constexpr std::int32_t kKindLocation = 2;

static_assert(kHeaderSize + kDeviceIdSlots * kSlotSize == kDeviceIdTableSize, "the table's layout");

// The process-wide objects: both exist or neither. They stay open until the process ends.
std::mutex g_openLock;  // orders the first use within this process
MutexCrossProcess* g_mutex = nullptr;
SharedMemoryMapping* g_mapping = nullptr;
// Compared with the current process id at exit, so that only the process that opened the objects
// closes them.
int g_opener = 0;  // the process that opened them

struct CloseAtExit {
    ~CloseAtExit() {
        if (g_mapping != nullptr && g_opener != _getpid()) {
            // A child forked by the opener shares the opener's open file description of the
            // table's file: releasing its shared lock here would release the opener's, and the
            // next process to open the table would take itself for its first user and start it
            // afresh under the opener. What the child holds stays reachable from here.
            return;
        }
        // The mapping is closed before the mutex is deleted, and any close error is dropped
        // because nothing can report it during process exit.
        if (g_mapping != nullptr) {
            qverr::Status ignored;
            closeSharedMemoryMapping(*g_mapping, ignored);
            delete g_mapping;
            g_mapping = nullptr;
        }
        delete g_mutex;
        g_mutex = nullptr;
    }
} g_closeAtExit;

// memcpy reads four bytes from any alignment in the mapped table without breaking aliasing rules.
std::int32_t readInt(const unsigned char* at) {
    std::int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void writeInt(unsigned char* at, std::int32_t value) {
    std::memcpy(at, &value, sizeof value);
}

// Finds the slot of `key` (its first `keyLength` bytes compared) or fills the first free slot.
std::int32_t findOrAdd(std::int32_t kind, const unsigned char* key, std::size_t keyLength, qverr::Status& status) {
    if (status.isError()) {
        return 0;
    }
    auto* table = static_cast<unsigned char*>(openDeviceIdTable(status));
    if (table == nullptr) {
        return 0;
    }
    // The lock covers both the scan and the claim, so two processes cannot take the same free slot
    // or hand out the same identifier.
    ScopedLock hold(*g_mutex, status);
    if (status.isError()) {
        return 0;
    }
    unsigned char* freeSlot = nullptr;
    // The scan goes past the first free slot, so a key already stored in any slot is found before
    // a new slot is claimed.
    for (std::uint32_t i = 0; i < kDeviceIdSlots; ++i) {
        unsigned char* slot = table + kHeaderSize + i * kSlotSize;
        const std::int32_t id = readInt(slot);
        if (id == 0) {
            if (freeSlot == nullptr) {
                freeSlot = slot;
            }
            continue;
        }
        // Only keyLength bytes are compared: 16 for a GUID, 12 for a location, whose last four
        // slot bytes are never written or read.
        if (readInt(slot + 4) == kind && std::memcmp(slot + 8, key, keyLength) == 0) {
            return id;
        }
    }
    // An identifier of 0 here means no slot was free (all 512 are taken) or the header's counter
    // reads 0; either case is reported as a software fault.
    const std::int32_t id = freeSlot != nullptr ? readInt(table) : 0;
    if (id == 0) {
        qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, QVERR_SOURCE_LOCATION());
        return 0;
    }
    // The increment goes through unsigned arithmetic to avoid signed overflow; with a next
    // identifier of 5, the slot gets 5 and the header becomes 6.
    writeInt(table, static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u));
    writeInt(freeSlot, id);
    writeInt(freeSlot + 4, kind);
    std::memcpy(freeSlot + 8, key, keyLength);
    return id;
}

}  // namespace

void* openDeviceIdTable(qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    // Concurrent first calls in one process are serialised, so only one mutex and mapping pair is
    // ever created.
    std::lock_guard<std::mutex> first(g_openLock);
    if (g_mutex != nullptr && g_mapping != nullptr) {
        return g_mapping->view;
    }
    // Exactly one of the two being set breaks the both-or-neither rule.
    if (g_mutex != nullptr || g_mapping != nullptr) {
        qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    auto* mutex = new (std::nothrow) MutexCrossProcess(kMutexName, status);
    auto* mapping = new (std::nothrow) SharedMemoryMapping();
    // nothrow new turns an allocation failure into a memory-full status instead of an exception.
    if (mutex == nullptr || mapping == nullptr) {
        delete mutex;
        delete mapping;
        qverr::raiseWithOrderedData(status, qverr::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    {
        // The cross-process mutex is held while the mapping is opened and set up, so no other
        // process reads a half-initialised table.
        ScopedLock hold(*mutex, status);
        const bool firstUser = openSharedMemoryMapping(kDeviceIdTableSize, kMemoryName, *mapping, status);
        if (!status.isError()) {
            auto* table = static_cast<unsigned char*>(mapping->view);
            // A new table gets next identifier 1, marker 1 and identifier 0 in every slot; the
            // kind and key bytes are left as they are, since identifier 0 marks the slot free.
            if (firstUser) {
                writeInt(table, 1);
                writeInt(table + 4, 1);
                for (std::uint32_t i = 0; i < kDeviceIdSlots; ++i) {
                    writeInt(table + kHeaderSize + i * kSlotSize, 0);
                }
            } else if (readInt(table + 4) != 1) {
                qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, kSoftwareFaultConstant, QVERR_SOURCE_LOCATION());
            }
        }
        // On any failure the mapping is closed while the lock is still held.
        if (status.isError()) {
            qverr::Status ignored;
            closeSharedMemoryMapping(*mapping, ignored);
        }
    }
    if (status.isError()) {
        delete mapping;
        delete mutex;
        return nullptr;
    }
    // The globals are set only on success, so a failed call leaves both null and a later call
    // tries again.
    g_mutex = mutex;
    g_mapping = mapping;
    g_opener = _getpid();
    return mapping->view;
}

std::int32_t getDeviceIdForGuid(const GUID& guid, qverr::Status& status) {
    // The GUID is copied field by field: Data1 takes 4 bytes, Data2 and Data3 take 2 each, and
    // Data4 takes 8, giving 16 bytes.
    unsigned char key[16];
    std::memcpy(key, &guid.Data1, 4);
    std::memcpy(key + 4, &guid.Data2, 2);
    std::memcpy(key + 6, &guid.Data3, 2);
    std::memcpy(key + 8, guid.Data4, 8);
    return findOrAdd(kKindGuid, key, sizeof key, status);
}

std::int32_t getDeviceIdForLocation(std::int32_t bus, std::int32_t device, std::int32_t function,
                                    qverr::Status& status) {
    unsigned char key[12];
    writeInt(key, bus);
    writeInt(key + 4, device);
    writeInt(key + 8, function);
    return findOrAdd(kKindLocation, key, sizeof key, status);
}

}  // namespace qvkord
