// Whether a process id still names a running process, and the id of the calling process.
#pragma once

#include "foundation/qverr/Status.h"

#include <cstdint>

namespace qvkord {

class ProcessCheckerInterface {
public:
    virtual ~ProcessCheckerInterface() = default;
    // Whether the process still runs. A doubtful answer (the query refused or failing) counts as
    // alive; the status is never changed, and an error already in it gives true.
    virtual bool isProcessAlive(std::int32_t processId, qverr::Status& status) = 0;
    virtual std::int32_t currentProcessId() = 0;
};

class ProcessChecker : public ProcessCheckerInterface {
public:
    bool isProcessAlive(std::int32_t processId, qverr::Status& status) override;
    std::int32_t currentProcessId() override;
};

}  // namespace qvkord
