// The exception that carries a whole qverr::Status (code and JSON elaboration).
//
// Inside the libraries errors travel as statuses; a layer that prefers exceptions turns a failed
// status into a qverr::Exception (Status::throwIfError, Status::finishAndThrowIfError, or
// ThrowingStatus below). It is caught as std::exception (what() is the elaboration text) or as
// qverr::ExceptionBase (the carried status), and converted back into a code and text exactly
// once, at the exported functions and the service handlers.
//
// Copying moves: the copy takes the carried status with Status::moveFrom, so the one
// elaboration buffer is handed along without copying its text, and the source keeps its code but
// no longer has a buffer (its what() then gives ""). An exception object belongs to the thread
// that throws and catches it. Destructors never throw.
#pragma once

#include <cstdint>
#include <exception>

#include "foundation/qverr/Status.h"

namespace qverr {

class ExceptionBase {
public:
    // An empty carried status: code 0, no buffer.
    ExceptionBase() noexcept = default;
    // Takes the other's carried status (Status::moveFrom).
    ExceptionBase(const ExceptionBase& other) noexcept;
    ExceptionBase& operator=(const ExceptionBase&) = delete;
    // Sets the carried code to 0 and frees its buffer.
    virtual ~ExceptionBase();

    // The carried elaboration text, or "" when there is no buffer.
    virtual const char* text() const noexcept;

    std::int32_t code() const noexcept { return status_.code(); }
    Status& status() noexcept { return status_; }
    const Status& status() const noexcept { return status_; }

private:
    // Mutable so that a copy can take the buffer from the (const) source.
    mutable Status status_;
};

class Exception : public virtual ExceptionBase, public virtual std::exception {
public:
    Exception() noexcept = default;
    // Takes the carried status of `other`; the std::exception part is copied.
    Exception(const Exception& other) noexcept : ExceptionBase(other), std::exception(other) {}
    // Takes `status` (Status::moveFrom): the new exception owns its elaboration buffer.
    explicit Exception(Status& status) noexcept;
    Exception& operator=(const Exception&) = delete;
    ~Exception() override;

    // The carried elaboration text, or "" when there is none.
    const char* what() const noexcept override;
};

// Builds a status holding `code` with the standard elaboration of a raising site
// ("error_constant", "file", "line", "component", the translator items with an empty
// "ordered_data") and throws it as a qverr::Exception. `code` should be negative.
[[noreturn]] void throwError(std::int32_t code, const char* errorConstant,
                             const SourceLocation& location);

// A status whose scope end is Status::finishAndThrowIfError: leaving the scope normally with an
// error throws it as a qverr::Exception; leaving it by another exception only releases it; a
// warning is dropped. Its destructor may therefore throw (never during unwinding): use it only
// as a local variable of a function that reports errors by exception.
class ThrowingStatus : public Status {
public:
    ThrowingStatus() noexcept = default;
    ~ThrowingStatus() noexcept(false) { finishAndThrowIfError(); }
};

}  // namespace qverr
