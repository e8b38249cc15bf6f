/*
 * Keeps a UTF-16 string in a CoTaskMemAlloc block through three pointers: begin_ at the block,
 * end_ at the terminator, and limit_ at the last unit the block holds before the terminator.
 * assign measures its text and hands it to assignCounted. assignCounted decides whether the block
 * is reallocated and writes the units and the terminator. release frees the block and nulls all
 * three pointers.
 */
#include "foundation/qv/cor/CoTaskMemWString.h"
#include "foundation/qv/cor/Exception.h"
#include "foundation/qv/cor/NumericCast.h"
#include "platform/win32/win32.h"

#include <cstring>

namespace qv::cor {

namespace {

// Room for `units` units plus the terminator, in bytes.
SIZE_T bytesFor(std::uint32_t units) {
    return (static_cast<SIZE_T>(units) + 1) * sizeof(char16_t);
}

}  // namespace

const char* BadAllocation::what() const noexcept {
    return "bad allocation";
}

CoTaskMemWString::CoTaskMemWString() {
    begin_ = static_cast<char16_t*>(CoTaskMemAlloc(sizeof(char16_t)));
    if (begin_ == nullptr) {
        throw BadAllocation();
    }
    *begin_ = 0;
    // Setting end_ and limit_ to begin_ gives size 0 and capacity 0 while the block holds only the
    // terminator.
    end_ = begin_;
    limit_ = begin_;
}

CoTaskMemWString::~CoTaskMemWString() {
    release();
}

void CoTaskMemWString::assign(const char16_t* text) {
    std::uint64_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) {
            ++length;
        }
    }
    assignCounted(text, numericCastToUInt32(length));
}

void CoTaskMemWString::assignCounted(const char16_t* text, std::uint32_t count) {
    if (text == begin_ && text != nullptr && count == size()) {
        return;  // assigning the string to itself
    }
    if (text == nullptr && count != 0) {
        throw exception::InvalidArgument("qv/cor/CoTaskMemWString", __LINE__);
    }
    const std::uint64_t capacity = static_cast<std::uint64_t>(limit_ - begin_);
    // A released string (begin_ null) always gets a new block. With capacity 10, a count of 4
    // shrinks the block because 8 < 10, while a count of 5 keeps it.
    const bool reallocate = begin_ == nullptr || count > capacity || std::uint64_t{count} * 2 < capacity;
    const auto address = [](const char16_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const bool inside = text != nullptr && begin_ != nullptr && address(text) >= address(begin_) &&
                        address(text) <= address(limit_);
    if (reallocate && inside) {
        // The source would not outlive a reallocation of its own block: copy into a new one.
        char16_t* block = static_cast<char16_t*>(CoTaskMemAlloc(bytesFor(count)));
        if (block == nullptr) {
            throw BadAllocation();
        }
        std::memcpy(block, text, static_cast<std::size_t>(count) * sizeof(char16_t));
        CoTaskMemFree(begin_);
        begin_ = block;
        limit_ = begin_ + count;
    } else {
        if (reallocate) {
            char16_t* block = static_cast<char16_t*>(CoTaskMemRealloc(begin_, bytesFor(count)));
            if (block == nullptr) {
                throw BadAllocation();
            }
            begin_ = block;
            limit_ = begin_ + count;
        }
        if (count != 0) {
            // memmove rather than memcpy, because without reallocation the text may overlap this
            // string's own units.
            std::memmove(begin_, text, static_cast<std::size_t>(count) * sizeof(char16_t));
        }
    }
    end_ = begin_ + count;
    *end_ = 0;
}

void CoTaskMemWString::release() {
    CoTaskMemFree(begin_);
    begin_ = nullptr;
    end_ = nullptr;
    limit_ = nullptr;
}

}  // namespace qv::cor
