// The exceptions of the core conversions (time, UTF-8 and UTF-16, checked numeric casts). Each
// kind carries a fixed code and text and the source position of its throw; they are independent
// of the status-carrying qverr::Exception.
#pragma once

#include <cstdint>
#include <exception>

namespace qv::cor::exception {

class Exception : public std::exception {
public:
    // `file` is a static text naming the source of the throw.
    Exception(const char* file, std::int32_t line) noexcept : line_(line), file_(file) {}

    // "unspecified exception".
    const char* what() const noexcept override;
    // 0xFFFFFFFF.
    virtual std::uint32_t code() const noexcept;

    std::int32_t line() const noexcept { return line_; }
    const char* file() const noexcept { return file_; }

private:
    std::int32_t line_;
    const char* file_;
};

// 0x8ABC700F "Invalid argument(s)".
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
    const char* what() const noexcept override;
    std::uint32_t code() const noexcept override;
};

// 0x8ABC7007 "Out of range".
class OutOfRange : public Exception {
public:
    using Exception::Exception;
    const char* what() const noexcept override;
    std::uint32_t code() const noexcept override;
};

// 0x8ABC7017 "Buffer overflowed".
class BufferOverflow : public Exception {
public:
    using Exception::Exception;
    const char* what() const noexcept override;
    std::uint32_t code() const noexcept override;
};

// 0x8ABC7030 "Invalid UTF8 encoding sequence".
class InvalidSequence : public Exception {
public:
    using Exception::Exception;
    const char* what() const noexcept override;
    std::uint32_t code() const noexcept override;
};

}  // namespace qv::cor::exception

// Throws the given kind with the source position of the throw site, for example
// QV_COR_THROW(OutOfRange).
#define QV_COR_THROW(Kind) throw ::qv::cor::exception::Kind(__FILE__, __LINE__)
