/*
 * Moves a status into an exception and back out on throw. Each copy takes the buffer with
 * moveFrom, so the one elaboration travels along without its text being copied.
 */
#include "foundation/qverr/Exception.h"

namespace qverr {

ExceptionBase::ExceptionBase(const ExceptionBase& other) noexcept {
    status_.moveFrom(other.status_);
}

ExceptionBase::~ExceptionBase() = default;

const char* ExceptionBase::text() const noexcept {
    return status_.buffer() != nullptr ? status_.buffer() : "";
}

Exception::Exception(Status& status) noexcept {
    this->status().moveFrom(status);
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return text();
}

void Status::throwIfError() {
    if (code_ >= 0) {
        return;
    }
    // The constructor takes this status's buffer, and the throw's copy takes it again.
    Exception exception(*this);
    throw exception;
}

void Status::finishAndThrowIfError() {
    // Throwing while another exception unwinds would call std::terminate, so then the status is
    // only released.
    if (code_ < 0 && std::uncaught_exceptions() == 0) {
        Exception exception(*this);
        release();
        throw exception;
    }
    release();
}

void throwError(std::int32_t code, const char* errorConstant, const SourceLocation& location) {
    Status status;
    raiseWithOrderedData(status, code, errorConstant, location);
    status.throwIfError();
    // A non-negative code cannot be thrown as an error: report it as a software fault.
    Status fault;
    raiseWithOrderedData(fault, kSoftwareFault, "code", location);
    fault.throwIfError();
    std::terminate();  // unreachable
}

}  // namespace qverr
