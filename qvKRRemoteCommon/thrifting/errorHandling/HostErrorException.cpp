/*
 * Both constructors copy the text through a status that is thrown away, which keeps them noexcept:
 * an allocation failure leaves the text empty instead of throwing.
 */
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"

namespace nQVKRRemote100 {

HostErrorException::HostErrorException(std::int32_t code, const char* text) noexcept : code_(code) {
    qverr::Status discarded;  // a failed copy leaves the text empty
    text_.assign(text != nullptr ? text : "", discarded);
}

HostErrorException::HostErrorException(const HostErrorException& other) noexcept
    : std::exception(other), code_(other.code_) {
    qverr::Status discarded;
    // Copying by size keeps any zero bytes inside the text.
    text_.assign(other.text_.c_str(), other.text_.size(), discarded);
}

HostErrorException::~HostErrorException() = default;

}  // namespace nQVKRRemote100
