/*
 * Builds, copies and describes exceptions that carry a failed HRESULT and where it was raised,
 * reading their text from the status buffer.
 */
#include "sysapiwrap/framework/HResultException.h"

namespace sysapiwrap {

HResultException::HResultException(HRESULT code, const char* file, std::int32_t line, const char* component) noexcept {
    qverr::raise(status_, code, nullptr, qverr::SourceLocation{file, line, component});
}

HResultException::HResultException(const HResultException& other) noexcept : std::exception(other) {
    // status_ is mutable, so the elaboration can move out of a const source.
    status_.moveFrom(other.status_);
}

HResultException::~HResultException() = default;

const char* HResultException::what() const noexcept {
    return status_.buffer() != nullptr ? status_.buffer() : "";
}

}  // namespace sysapiwrap
