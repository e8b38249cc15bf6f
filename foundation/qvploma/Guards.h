// Scope guards shared by the libraries. Each acts when its scope ends, also when an exception
// passes, and never throws.
#pragma once

#include "platform/win32/win32.h"

#include <cstdio>

// Destroys an owned object through its virtual destructor, when there is one.
template <class T>
class deletePolymorphic {
public:
    explicit deletePolymorphic(T* object = nullptr) noexcept : object_(object) {}
    ~deletePolymorphic() { delete object_; }
    deletePolymorphic(const deletePolymorphic&) = delete;
    deletePolymorphic& operator=(const deletePolymorphic&) = delete;

    T* get() const noexcept { return object_; }
    // Hands the object over: the guard no longer destroys it.
    T* release() noexcept {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T* object_;
};

// Sets a flag back to false.
class clearFlagGuard {
public:
    explicit clearFlagGuard(bool& flag) noexcept : flag_(flag) {}
    ~clearFlagGuard() {
        if (flag_) {
            flag_ = false;
        }
    }
    clearFlagGuard(const clearFlagGuard&) = delete;
    clearFlagGuard& operator=(const clearFlagGuard&) = delete;

private:
    bool& flag_;
};

namespace Snippetry {

// Leaves a critical section the scope entered. Given the address of a variable that holds the
// pointer to the section, it leaves the section that variable names when the scope ends (none
// when it was set to null meanwhile, which is how a scope hands the held section on).
class leaveCriticalSectionGuard {
public:
    explicit leaveCriticalSectionGuard(CRITICAL_SECTION** held) noexcept : held_(held) {}
    ~leaveCriticalSectionGuard() {
        if (held_ != nullptr && *held_ != nullptr) {
            LeaveCriticalSection(*held_);
        }
    }
    leaveCriticalSectionGuard(const leaveCriticalSectionGuard&) = delete;
    leaveCriticalSectionGuard& operator=(const leaveCriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION** held_;
};

}  // namespace Snippetry

namespace crt {

// Closes a C library file stream, when there is one.
class fcloseGuard {
public:
    explicit fcloseGuard(std::FILE* stream) noexcept : stream_(stream) {}
    ~fcloseGuard() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
    }
    fcloseGuard(const fcloseGuard&) = delete;
    fcloseGuard& operator=(const fcloseGuard&) = delete;

    std::FILE* get() const noexcept { return stream_; }

private:
    std::FILE* stream_;
};

// Frees a block the operating system allocated for the caller (a message text of
// FormatMessageA, say), when there is one.
class localFreeGuard {
public:
    explicit localFreeGuard(HLOCAL block) noexcept : block_(block) {}
    ~localFreeGuard() {
        if (block_ != nullptr) {
            LocalFree(block_);
        }
    }
    localFreeGuard(const localFreeGuard&) = delete;
    localFreeGuard& operator=(const localFreeGuard&) = delete;

private:
    HLOCAL block_;
};

}  // namespace crt
