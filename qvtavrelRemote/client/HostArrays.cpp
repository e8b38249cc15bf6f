/*
 * Writes reply lists into host-environment array handles and reads back their element addresses.
 * Each block starts with a 32-bit count, followed by elements that begin at byte 8 or byte 4. The
 * copy template either resizes an existing block in place or makes a new handle, and always writes
 * the count before the elements. The public functions fix the element type: 16- and 32-bit signed
 * lists are stored as unsigned elements.
 */
#include "qvtavrelRemote/client/HostArrays.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cstring>

#include "foundation/hostbinding/HostBinding.h"
#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {
namespace {

// Where the first element of an array of Element lies: 64-bit values are aligned on 8 bytes.
template <class Element>
constexpr std::size_t kFirstElement = sizeof(Element) == 8 ? 8 : 4;

// Yields null when the place holds no handle, so callers can tell a missing handle from a missing
// block.
unsigned char* blockOf(HostArrayHandle* place) {
    return *place != nullptr ? **place : nullptr;
}

// Copied byte-wise instead of dereferenced as an int32, so the block's alignment does not matter.
std::int32_t countOf(const unsigned char* block) {
    std::int32_t count = 0;
    std::memcpy(&count, block, sizeof count);
    return count;
}

void setCount(unsigned char* block, std::int32_t count) {
    std::memcpy(block, &count, sizeof count);
}

// Needs a block; a count of 0 or less zeroes no element but still sets the count to 0.
template <class Element>
void clearGvArray(HostArrayHandle* place) {
    unsigned char* block = blockOf(place);
    const std::int32_t count = countOf(block);
    if (count > 0) {
        std::memset(block + kFirstElement<Element>, 0, static_cast<std::size_t>(count) * sizeof(Element));
    }
    setCount(block, 0);
}

template <class Element>
Element* gvArrayData(HostArrayHandle* place) {
    unsigned char* block = blockOf(place);
    return block != nullptr ? reinterpret_cast<Element*>(block + kFirstElement<Element>) : nullptr;
}

[[noreturn]] void throwMemoryFull() {
    qverr::throwError(qvploma::kMemoryFull, "nQVPLOMAS100_tStatus_kMemoryFull", QVERR_SOURCE_LOCATION());
}

// Example: three doubles give bytes = 8 + 3*8 = 32, and three 16-bit values give 4 + 3*2 = 10. A
// list longer than INT32_MAX throws at the first cast, before the place is touched.
template <class Element, class Source>
void copyToGvArray(const std::vector<Source>& list, HostArrayHandle* place) {
    const std::int32_t n = boost::numeric_cast<std::int32_t>(list.size());
    const std::size_t bytes = kFirstElement<Element> + sizeof(Element) * static_cast<std::size_t>(n);
    if (blockOf(place) != nullptr) {
        clearGvArray<Element>(place);
        // A block that could not grow must not receive what no longer fits.
        if (hostbinding::handleResizeZeroed(*place, bytes) != 0) {
            throwMemoryFull();
        }
    } else {
        HostArrayHandle made = hostbinding::handleNewZeroed(bytes);
        if (made == nullptr) {
            throwMemoryFull();
        }
        *place = made;
    }
    // Read again from the handle after the resize or creation; the pointer read before the resize
    // is not reused.
    unsigned char* block = blockOf(place);
    if (block == nullptr) {
        throwMemoryFull();
    }
    // The count goes in first, so an element cast that throws part-way leaves the full count with
    // zeroed elements after the failing one.
    setCount(block, n);
    for (std::int32_t i = 0; i < n; ++i) {
        const Element e = boost::numeric_cast<Element>(list[static_cast<std::size_t>(i)]);
        std::memcpy(block + kFirstElement<Element> + static_cast<std::size_t>(i) * sizeof e, &e, sizeof e);
    }
}

}  // namespace

void requireHostRuntime() {
    if (!hostbinding::handleFunctionsAvailable()) {
        qverr::throwError(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, "ivierrors::ERR_FUNCTION_NOT_SUPPORTED",
                          QVERR_SOURCE_LOCATION());
    }
}

void copyToGvDoubleArray(const std::vector<double>& list, HostArrayHandle* place) {
    copyToGvArray<double>(list, place);
}

void copyToGvInt16Array(const std::vector<std::int16_t>& list, HostArrayHandle* place) {
    copyToGvArray<std::uint16_t>(list, place);
}

void copyToGvInt32Array(const std::vector<std::int32_t>& list, HostArrayHandle* place) {
    copyToGvArray<std::uint32_t>(list, place);
}

void clearGvDoubleArray(HostArrayHandle* place) {
    clearGvArray<double>(place);
}

void clearGvInt16Array(HostArrayHandle* place) {
    clearGvArray<std::uint16_t>(place);
}

void clearGvInt32Array(HostArrayHandle* place) {
    clearGvArray<std::uint32_t>(place);
}

double* gvDoubleArrayData(HostArrayHandle* place) {
    return gvArrayData<double>(place);
}

std::uint16_t* gvInt16ArrayData(HostArrayHandle* place) {
    return gvArrayData<std::uint16_t>(place);
}

std::uint32_t* gvInt32ArrayData(HostArrayHandle* place) {
    return gvArrayData<std::uint32_t>(place);
}

}  // namespace qvtavrelremote
