// The exception that carries a driver status code and its finished text: on the server, an error
// that the request handler already holds in its status (the driver's description stays in the
// session's error information); on the client, an error or warning that came back from the
// server.
#pragma once

#include <cstdint>
#include <exception>

#include "foundation/qvtpl/BasicString.h"

namespace nQVKRRemote100 {

class HostErrorException : public std::exception {
public:
    // Copies `text` (null: empty). When the copy cannot be allocated the text stays empty;
    // nothing is thrown.
    HostErrorException(std::int32_t code, const char* text) noexcept;
    // Copies code and text the same way.
    HostErrorException(const HostErrorException& other) noexcept;
    HostErrorException& operator=(const HostErrorException&) = delete;
    ~HostErrorException() override;

    std::int32_t code() const noexcept { return code_; }
    const qvtpl::BasicString& text() const noexcept { return text_; }

private:
    std::int32_t code_;
    qvtpl::BasicString text_;
};

}  // namespace nQVKRRemote100
