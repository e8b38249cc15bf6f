// Status codes of the platform library, shared by the foundation's operating-system services.
#pragma once

#include <cstdint>

namespace qvploma {

inline constexpr std::int32_t kMemoryFull = -52000;          // "qvplomaerr_memoryFull"
inline constexpr std::int32_t kSoftwareFault = -52003;       // "qvplomaerr_softwareFaultPLOMAInternalUseOnly"
inline constexpr std::int32_t kInvalidParameter = -52005;    // "qvplomaerr_invalidParameter"
inline constexpr std::int32_t kResourceNotFound = -52006;    // "qvplomaerr_resourceNotFound"
inline constexpr std::int32_t kWaitTimedOut = -52007;        // a wait ended by its time-out
inline constexpr std::int32_t kOsFault = -52008;             // "qvplomaerr_osFault"
inline constexpr std::int32_t kObjectNameCollision = -52013; // "qvplomaerr_objectNameCollision"
inline constexpr std::int32_t kWaitFailed = -52015;          // a wait failed
inline constexpr std::int32_t kThreadRunning = -52016;       // a thread started while still running

// The component every raising site of the platform library names.
inline constexpr const char* kComponent = "qvtavrelRemote";

}  // namespace qvploma
