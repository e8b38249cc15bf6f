// A UTF-16 string in memory of the COM task allocator, so that its block can be handed to COM
// callers. It always holds a terminator after its units. Exhausted memory throws std::bad_alloc
// (what() "bad allocation"); a failed operation leaves the string as it was.
#pragma once

#include <cstdint>
#include <new>

namespace qv::cor {

// The std::bad_alloc that the string throws.
class BadAllocation : public std::bad_alloc {
public:
    const char* what() const noexcept override;
};

class CoTaskMemWString {
public:
    // The empty string in a block of one unit.
    CoTaskMemWString();
    // Frees the block unless release() already did.
    ~CoTaskMemWString();

    CoTaskMemWString(const CoTaskMemWString&) = delete;
    CoTaskMemWString& operator=(const CoTaskMemWString&) = delete;

    // Makes the string a copy of the NUL-terminated text; null is the empty string. A text of more
    // than 0xFFFFFFFF units throws qv::cor::exception::OutOfRange.
    void assign(const char16_t* text);
    // Makes the string a copy of `count` units at `text` (which may lie inside this string, so that
    // assignCounted(begin(), n) keeps the first n units; with n == size() nothing happens). The
    // block is reallocated to count + 1 units when count exceeds the capacity or is below half of
    // it, so that a string made short again does not keep a large block.
    void assignCounted(const char16_t* text, std::uint32_t count);

    char16_t* begin() const { return begin_; }
    // Units before the terminator.
    std::uint32_t size() const { return static_cast<std::uint32_t>(end_ - begin_); }
    // Units the block holds besides the terminator.
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(limit_ - begin_); }

    // Frees the block (CoTaskMemFree) and leaves the string without one; the string is not used
    // afterwards except to be destroyed or assigned again.
    void release();

private:
    char16_t* begin_ = nullptr;
    char16_t* end_ = nullptr;
    char16_t* limit_ = nullptr;
};

}  // namespace qv::cor
