// For the auto-close tests and their helper process: an answer that does not come from the
// listener asked, as another party gives it.
#pragma once

#include "qvkord/autoClose/AutoCloseObjects.h"

namespace qvtest {

// Answers every numbered request (or stop) of the session whose requester waits, as another party
// holding the session's objects could: marks its entry answered and wakes its requesters; how many
// requesters it woke.
inline int answerAwaitedRequests(qvkord::CrossProcessAutoCloseSharedObjectsInterface& objects) {
    qverr::Status status;
    qvkord::SharedMemoryInterface& memory = objects.sharedMemory();
    qvkord::ScopedLock guard(memory, status);
    if (!guard.isLocked() || memory.data() == nullptr || memory.size() < sizeof(qvkord::AutoCloseMemory)) {
        return 0;
    }
    auto* book = static_cast<qvkord::AutoCloseMemory*>(memory.data());
    int answered = 0;
    for (std::uint32_t slot = 0; slot < qvkord::kAutoCloseBookEntries; ++slot) {
        qvkord::AutoCloseAnswerEntry& entry = book->entries[slot];
        if (entry.number != 0 && (entry.state == qvkord::kAutoClosePending || entry.state == qvkord::kAutoCloseTaken)) {
            entry.state = qvkord::kAutoCloseAnswered;
            objects.wakeRequesters(slot, entry.holders);
            answered += static_cast<int>(entry.holders);
        }
    }
    return answered;
}

}  // namespace qvtest
