// The library's growable array: allocation failures and size overflows are reported as -52000
// into a qverr::Status instead of thrown; a failed operation leaves the vector as it was.
//
// Growth: when an insertion needs more than the capacity, the new capacity is
// max(8, capacity + capacity / 2, new size) and the elements move into the new block in order.
//
// Elements must be nothrow-movable. insert() and append() copy ranges of trivially copyable
// elements (UTF-16 units, integers), which may lie inside the vector itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/err/Allocator.h"

namespace qvtpl {

template <typename T>
class Vector {
    static_assert(std::is_nothrow_move_constructible<T>::value,
                  "Vector elements must be nothrow-movable");

public:
    using value_type = T;
    using size_type = std::uint64_t;

    Vector() noexcept = default;
    Vector(Vector&& other) noexcept { swap(other); }
    Vector& operator=(Vector&& other) noexcept {
        Vector(std::move(other)).swap(*this);
        return *this;
    }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() { clearAndFree(); }

    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](size_type i) noexcept { return data_[i]; }
    const T& operator[](size_type i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& back() noexcept { return data_[size_ - 1]; }

    // Makes the capacity at least `count` elements (exactly `count` when it grows).
    void reserve(size_type count, qverr::Status& status) {
        if (!status.isError() && count > capacity_) {
            relocate(count, size_, 0, status, [](T*) {});
        }
    }

    // Appends one element, moved or copied (`value` may be an element of this vector).
    void pushBack(T&& value, qverr::Status& status) {
        emplace(status, [&](T* slot) { ::new (static_cast<void*>(slot)) T(std::move(value)); });
    }
    void pushBack(const T& value, qverr::Status& status) {
        emplace(status, [&](T* slot) { ::new (static_cast<void*>(slot)) T(value); });
    }

    // Inserts copies of [first, last) before `position` (at most size()).
    void insert(size_type position, const T* first, const T* last, qverr::Status& status) {
        static_assert(std::is_trivially_copyable<T>::value,
                      "range insertion is for trivially copyable elements");
        if (status.isError() || position > size_ || last <= first) {
            return;
        }
        const size_type count = static_cast<size_type>(last - first);
        const size_type newSize = size_ + count;
        if (newSize < size_) {
            err::Allocator::reportMemoryFull(status);
            return;
        }
        if (newSize > capacity_) {
            // The source is read from the old block, which stays alive until the copy is done.
            relocate(grownCapacity(newSize), position, count, status,
                     [&](T* gap) { std::memcpy(gap, first, count * sizeof(T)); });
            return;
        }
        T* const at = data_ + position;
        std::memmove(at + count, at, static_cast<std::size_t>(size_ - position) * sizeof(T));
        for (size_type i = 0; i < count; ++i) {
            const T* source = first + i;
            if (source >= at && source < data_ + size_) {
                source += count;  // moved along with the tail
            }
            at[i] = *source;
        }
        size_ = newSize;
    }

    // Appends copies of [first, last).
    void append(const T* first, const T* last, qverr::Status& status) {
        insert(size_, first, last, status);
    }

    // Sets the size to `count`: extra elements are destroyed, new ones value-initialised.
    void resize(size_type count, qverr::Status& status) {
        if (status.isError()) {
            return;
        }
        if (count <= size_) {
            erase(count, size_ - count);
            return;
        }
        if (count > capacity_) {
            relocate(grownCapacity(count), size_, 0, status, [](T*) {});
            if (status.isError()) {
                return;
            }
        }
        for (size_type i = size_; i < count; ++i) {
            ::new (static_cast<void*>(data_ + i)) T();
        }
        size_ = count;
    }

    // Removes at most `count` elements from `position`.
    void erase(size_type position, size_type count = 1) noexcept {
        if (position >= size_) {
            return;
        }
        const size_type n = count < size_ - position ? count : size_ - position;
        for (size_type i = position; i + n < size_; ++i) {
            data_[i] = std::move(data_[i + n]);
        }
        for (size_type i = size_ - n; i < size_; ++i) {
            data_[i].~T();
        }
        size_ -= n;
    }

    // Destroys the elements; keeps the block.
    void clear() noexcept { erase(0, size_); }

    // Size 0 and the block freed.
    void clearAndFree() noexcept {
        clear();
        err::Allocator::deallocate(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

    void swap(Vector& other) noexcept {
        std::swap(capacity_, other.capacity_);
        std::swap(size_, other.size_);
        std::swap(data_, other.data_);
    }

private:
    static constexpr size_type kMaxElements = std::numeric_limits<std::size_t>::max() / sizeof(T);

    size_type grownCapacity(size_type newSize) const {
        size_type grown = capacity_ + capacity_ / 2;
        if (grown < capacity_) {
            grown = newSize;  // overflow
        }
        size_type result = grown > 8 ? grown : 8;
        return result > newSize ? result : newSize;
    }

    // Appends one element built by `construct` in its slot.
    template <typename Construct>
    void emplace(qverr::Status& status, Construct construct) {
        if (status.isError()) {
            return;
        }
        if (size_ == capacity_) {
            if (size_ + 1 == 0) {
                err::Allocator::reportMemoryFull(status);
                return;
            }
            relocate(grownCapacity(size_ + 1), size_, 1, status, construct);
            return;
        }
        construct(data_ + size_);
        ++size_;
    }

    // Moves the elements into a new block of `newCapacity` elements, leaving a gap of `gapSize`
    // elements at `position` that `fill` constructs before the old block is released.
    template <typename Fill>
    void relocate(size_type newCapacity, size_type position, size_type gapSize,
                  qverr::Status& status, Fill fill) {
        if (newCapacity > kMaxElements) {
            err::Allocator::reportMemoryFull(status);
            return;
        }
        T* block = static_cast<T*>(
            err::Allocator::allocate(static_cast<std::size_t>(newCapacity) * sizeof(T), status));
        if (block == nullptr) {
            return;
        }
        fill(block + position);
        for (size_type i = 0; i < size_; ++i) {
            T* target = block + (i < position ? i : i + gapSize);
            ::new (static_cast<void*>(target)) T(std::move(data_[i]));
            data_[i].~T();
        }
        err::Allocator::deallocate(data_);
        data_ = block;
        capacity_ = newCapacity;
        size_ += gapSize;
    }

    size_type capacity_ = 0;
    size_type size_ = 0;
    T* data_ = nullptr;
};

}  // namespace qvtpl
