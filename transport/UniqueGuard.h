// A scope lock over a Thrift mutex that can be given up before the scope ends.
//
// The IO groups hand the guard of their group lock to the task that runs: a task that no longer
// needs the group to itself unlocks through the guard, and the guard then leaves the mutex alone
// when the scope ends.
#pragma once

#include <thrift/concurrency/Mutex.h>

namespace qvtransport {

class UniqueGuard {
public:
    // Locks the mutex.
    explicit UniqueGuard(apache::thrift::concurrency::Mutex& mutex) : mutex_(mutex) {
        mutex_.lock();
        owns_ = true;
    }
    ~UniqueGuard() {
        if (owns_) {
            mutex_.unlock();
        }
    }
    UniqueGuard(const UniqueGuard&) = delete;
    UniqueGuard& operator=(const UniqueGuard&) = delete;

    // Whether the guard still holds the lock.
    bool owns() const { return owns_; }
    // Gives the lock up now; nothing when the guard no longer holds it.
    void unlock() {
        if (owns_) {
            owns_ = false;
            mutex_.unlock();
        }
    }
    // Takes the lock again after `unlock`.
    void lock() {
        if (!owns_) {
            mutex_.lock();
            owns_ = true;
        }
    }
    apache::thrift::concurrency::Mutex& mutex() const { return mutex_; }

private:
    apache::thrift::concurrency::Mutex& mutex_;
    bool owns_ = false;
};

}  // namespace qvtransport
