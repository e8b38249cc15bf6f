// The library string: characters, capacity and length, with allocation failures reported as
// -52000 into a qverr::Status instead of thrown.
//
// Every operation that may allocate takes the status last and does nothing when it already
// holds an error; an operation that fails leaves the string as it was. The buffer holds
// capacity + 1 characters; when there is a buffer, data()[size()] is NUL. An empty string may
// have no buffer at all (data() is null; c_str() still gives "").
//
// Growth: reserve() makes room for max(request, 127) characters, or 1.5 times the old capacity
// when that is larger, so appending one character at a time stays linear.
//
// qvtpl::BasicString holds bytes (UTF-8 inside the libraries), qvtpl::WideString UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/err/Allocator.h"

namespace qvtpl {

template <typename CharT>
using CharTraits = std::char_traits<CharT>;

template <typename CharT, typename Traits = CharTraits<CharT>, typename Alloc = err::Allocator>
class BasicStringT {
public:
    using value_type = CharT;
    using size_type = std::uint64_t;

    // The smallest capacity that reserve() allocates.
    static constexpr size_type kMinimumCapacity = 127;

    BasicStringT() noexcept = default;
    BasicStringT(BasicStringT&& other) noexcept { swap(other); }
    BasicStringT& operator=(BasicStringT&& other) noexcept {
        BasicStringT(std::move(other)).swap(*this);
        return *this;
    }
    // Copying needs a status: use assign().
    BasicStringT(const BasicStringT&) = delete;
    BasicStringT& operator=(const BasicStringT&) = delete;
    // Frees the buffer and zeroes the three fields.
    ~BasicStringT() {
        Alloc::deallocate(data_);
        data_ = nullptr;
        capacity_ = 0;
        length_ = 0;
    }

    // The characters; null while nothing was ever allocated.
    CharT* data() noexcept { return data_; }
    const CharT* data() const noexcept { return data_; }
    // The characters, NUL-terminated; an empty text when there is no buffer.
    const CharT* c_str() const noexcept { return data_ != nullptr ? data_ : emptyText(); }
    std::basic_string_view<CharT, Traits> view() const noexcept { return {c_str(), length_}; }

    size_type size() const noexcept { return length_; }
    size_type length() const noexcept { return length_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return length_ == 0; }

    CharT& operator[](size_type i) noexcept { return data_[i]; }
    const CharT& operator[](size_type i) const noexcept { return data_[i]; }
    CharT* begin() noexcept { return data_; }
    CharT* end() noexcept { return data_ + length_; }
    const CharT* begin() const noexcept { return data_; }
    const CharT* end() const noexcept { return data_ + length_; }

    // Makes room for at least `request` characters (plus the terminator). A string without a
    // buffer always allocates, even for 0.
    void reserve(size_type request, qverr::Status& status) {
        if (status.isError()) {
            return;
        }
        if (capacity_ >= request && capacity_ != 0) {
            return;
        }
        size_type fresh = request > kMinimumCapacity ? request : kMinimumCapacity;
        const size_type grown = capacity_ + capacity_ / 2;
        if (grown > capacity_ && grown >= fresh) {  // no overflow, capacity at least 2
            fresh = grown;
        }
        if (fresh >= kMaxCapacity) {
            Alloc::reportMemoryFull(status);
            return;
        }
        CharT* buffer = static_cast<CharT*>(Alloc::allocate(bytesFor(fresh), status));
        if (buffer == nullptr) {
            return;
        }
        if (length_ != 0) {
            Traits::copy(buffer, data_, static_cast<std::size_t>(length_));
        }
        buffer[length_] = CharT();
        Alloc::deallocate(data_);
        data_ = buffer;
        capacity_ = fresh;
    }

    // Replaces the content with `count` characters at `text` (which may lie in this string).
    void assign(const CharT* text, size_type count, qverr::Status& status) {
        if (status.isError()) {
            return;
        }
        if (count > capacity_) {
            // Built aside and swapped in only on success, so a failure keeps the old content.
            BasicStringT fresh;
            fresh.reserve(count, status);
            if (status.isError()) {
                return;
            }
            Traits::copy(fresh.data_, text, static_cast<std::size_t>(count));
            fresh.data_[count] = CharT();
            fresh.length_ = count;
            swap(fresh);
        } else if (count != 0) {
            Traits::move(data_, text, static_cast<std::size_t>(count));
            data_[count] = CharT();
            length_ = count;
        } else {
            clear();
        }
    }

    // Replaces the content with a NUL-terminated text (null: empty).
    void assign(const CharT* text, qverr::Status& status) {
        assign(text, text != nullptr ? Traits::length(text) : 0, status);
    }

    // Replaces the content with the range [first, last).
    void assignRange(const CharT* first, const CharT* last, qverr::Status& status) {
        assign(first, static_cast<size_type>(last - first), status);
    }

    // Appends the range [first, last), which may lie inside this string.
    void append(const CharT* first, const CharT* last, qverr::Status& status) {
        if (status.isError()) {
            return;
        }
        const size_type count = static_cast<size_type>(last - first);
        const size_type newLength = length_ + count;
        if (newLength < length_) {
            Alloc::reportMemoryFull(status);
            return;
        }
        const bool inside = data_ != nullptr && first >= data_ && first <= data_ + length_;
        const size_type offset = inside ? static_cast<size_type>(first - data_) : 0;
        reserve(newLength, status);
        if (status.isError()) {
            return;
        }
        if (inside) {
            first = data_ + offset;  // the buffer may have moved
        }
        if (count != 0) {
            Traits::move(data_ + length_, first, static_cast<std::size_t>(count));
        }
        data_[newLength] = CharT();
        length_ = newLength;
    }

    // Appends a NUL-terminated text (null: nothing).
    void append(const CharT* text, qverr::Status& status) {
        if (text != nullptr) {
            append(text, text + Traits::length(text), status);
        }
    }

    void pushBack(CharT c, qverr::Status& status) { append(&c, &c + 1, status); }

    // Sets the length to `count`: a longer string is cut, a shorter one filled with `fill`.
    void resize(size_type count, CharT fill, qverr::Status& status) {
        if (status.isError()) {
            return;
        }
        if (count <= length_) {
            erase(count, length_ - count);
            return;
        }
        reserve(count, status);
        if (status.isError()) {
            return;
        }
        Traits::assign(data_ + length_, static_cast<std::size_t>(count - length_), fill);
        data_[count] = CharT();
        length_ = count;
    }

    // Length 0 (data()[0] = NUL when the string was not empty); keeps the buffer.
    void clear() noexcept {
        if (length_ != 0) {
            length_ = 0;
            data_[0] = CharT();
        }
    }

    // Removes [first, last) (positions in the buffer), at most up to the end of the text;
    // returns first. A start outside the text removes nothing.
    CharT* erase(CharT* first, CharT* last) noexcept {
        if (data_ == nullptr || first < data_ || first > data_ + length_) {
            return first;
        }
        CharT* const textEnd = data_ + length_;
        if (last > textEnd) {
            last = textEnd;
        }
        if (last <= first) {
            return first;
        }
        Traits::move(first, last, static_cast<std::size_t>(textEnd - last) + 1);  // with the NUL
        length_ -= static_cast<size_type>(last - first);
        return first;
    }

    // Removes at most `count` characters from `index` (which must lie within the text).
    BasicStringT& erase(size_type index, size_type count) noexcept {
        if (data_ != nullptr && index <= length_) {
            const size_type n = count < length_ - index ? count : length_ - index;
            erase(data_ + index, data_ + index + n);
        }
        return *this;
    }

    void swap(BasicStringT& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(length_, other.length_);
    }

private:
    // Capacities from here on would overflow the byte size of the buffer.
    static constexpr size_type kMaxCapacity = std::numeric_limits<std::size_t>::max() / sizeof(CharT);

    static std::size_t bytesFor(size_type capacity) {
        return static_cast<std::size_t>(capacity + 1) * sizeof(CharT);
    }
    static const CharT* emptyText() noexcept {
        static const CharT kEmpty[1] = {CharT()};
        return kEmpty;
    }

    CharT* data_ = nullptr;
    size_type capacity_ = 0;
    size_type length_ = 0;
};

// The library's byte string.
using BasicString = BasicStringT<char>;
// The same with UTF-16 units.
using WideString = BasicStringT<char16_t>;

}  // namespace qvtpl
