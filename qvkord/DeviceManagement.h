// The machine-wide table of device identifiers: a small positive integer per instrument, the
// same in every process of the machine, handed out from shared memory that all processes of the
// library share.
//
// Layout (little-endian), 12296 bytes in the shared memory "qvtavrelRemoteSharedMem", guarded by
// the cross-process mutex "qvtavrelRemoteMutex":
//   0   int32 next identifier (1 in a new table)
//   4   int32 initialised marker (1 in a new table)
//   8   512 slots of 24 bytes: int32 identifier (0: free), int32 kind (1 GUID, 2 bus address),
//       16 key bytes (kind 1: the GUID's memory form; kind 2: int32 bus, device and function
//       numbers, the last 4 bytes unwritten)
// Identifiers only grow and slots are never freed while the table lives; when every process
// that used it has ended, the next user starts again from zeros and identifier 1.
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvkord {

inline constexpr std::uint32_t kDeviceIdTableSize = 12296;
inline constexpr std::uint32_t kDeviceIdSlots = 512;

// The table's memory, opened (and initialised by its first user) on the first call of the
// process and kept until the process ends; none on failure or when the status holds an error.
void* openDeviceIdTable(qverr::Status& status);

// The identifier of a device known by its GUID, or by its bus address; a key not yet in the table
// is given the next identifier. 0 on failure (a full table: -52003).
std::int32_t getDeviceIdForGuid(const GUID& guid, qverr::Status& status);
std::int32_t getDeviceIdForLocation(std::int32_t bus, std::int32_t device, std::int32_t function,
                                    qverr::Status& status);

}  // namespace qvkord
