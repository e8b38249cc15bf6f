// The exceptions of the framework layer: a failed HRESULT with the place that raised it.
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

#include <exception>

namespace sysapiwrap {

// Holds a status whose code is the failed HRESULT and whose elaboration carries "file", "line"
// and, when a component is given, "component" (no "error_constant"). Copying moves the
// elaboration into the copy.
class HResultException : public virtual std::exception {
public:
    HResultException(HRESULT code, const char* file, std::int32_t line, const char* component) noexcept;
    HResultException(const HResultException& other) noexcept;
    HResultException& operator=(const HResultException&) = delete;
    ~HResultException() override;

    // The elaboration text; "" when it could not be allocated.
    const char* what() const noexcept override;

    HRESULT code() const noexcept { return status_.code(); }
    const qverr::Status& status() const noexcept { return status_; }

private:
    mutable qverr::Status status_;
};

class UnexpectedException : public HResultException {
public:
    using HResultException::HResultException;
};

class InvalidArgException : public HResultException {
public:
    using HResultException::HResultException;
};

}  // namespace sysapiwrap
