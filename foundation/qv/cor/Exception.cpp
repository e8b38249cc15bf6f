/*
 * Supplies the fixed message text and 32-bit code of each exception type. The base Exception
 * answers with a generic text and 0xFFFFFFFF, while InvalidArgument, OutOfRange, BufferOverflow
 * and InvalidSequence each return their own constant pair. Both functions are noexcept, so they
 * can be called while an exception is being handled.
 */
#include "foundation/qv/cor/Exception.h"

namespace qv::cor::exception {

const char* Exception::what() const noexcept {
    return "unspecified exception";
}

std::uint32_t Exception::code() const noexcept {
    return 0xFFFFFFFFu;
}

const char* InvalidArgument::what() const noexcept {
    return "Invalid argument(s)";
}

std::uint32_t InvalidArgument::code() const noexcept {
    return 0x8ABC700Fu;
}

const char* OutOfRange::what() const noexcept {
    return "Out of range";
}

std::uint32_t OutOfRange::code() const noexcept {
    return 0x8ABC7007u;
}

const char* BufferOverflow::what() const noexcept {
    return "Buffer overflowed";
}

std::uint32_t BufferOverflow::code() const noexcept {
    return 0x8ABC7017u;
}

const char* InvalidSequence::what() const noexcept {
    return "Invalid UTF8 encoding sequence";
}

std::uint32_t InvalidSequence::code() const noexcept {
    return 0x8ABC7030u;
}

}  // namespace qv::cor::exception
