// The platform library's status: a fixed-size record (208 bytes in full) that carries a code and
// where it was raised, reported into with the same keep-first-error rule as qverr::Status.
// qvkord::PlatformStatusScope carries a qverr::Status into it and back.
#pragma once

#include <cstdint>

namespace nQVPLOMAS100 {

struct tStatus {
    // The size of the full record; a record declaring less keeps only codes.
    static constexpr std::uint32_t kFullSize = 208;
    static constexpr std::uint32_t kComponentLength = 9;
    static constexpr std::uint32_t kFileLength = 100;

    std::uint32_t size;                     // as the record's creator declares it
    std::int32_t code = 0;                  // 0 success, negative error, positive warning
    char component[kComponentLength + 1] = {};
    char file[kFileLength + 1] = {};
    std::int32_t line = 0;
    std::uint64_t extension = 0;            // cleared whenever a code is taken
    unsigned char reserved[72] = {};

    // A full record, zeroed.
    tStatus() noexcept : size(kFullSize) {}
    // A record whose creator declares `declaredSize`, otherwise zeroed.
    explicit tStatus(std::uint32_t declaredSize) noexcept : size(declaredSize) {}

    bool isError() const noexcept { return code < 0; }

    // Offers `newCode` under the merge rule (taken when the record holds 0 and the code is not 0,
    // or holds a warning and the code is an error); returns whether it was taken. When taken by a
    // full record, also stores the component (its first 9 characters), the file (a path longer
    // than 100 characters as its first 49, "..", and its last 49) and the line, and clears the
    // extension. Null texts are stored empty.
    bool setCode(std::int32_t newCode, const char* raisingComponent, const char* raisingFile,
                 std::int32_t raisingLine) noexcept;
};

static_assert(sizeof(tStatus) == tStatus::kFullSize, "the platform status has a fixed layout");

}  // namespace nQVPLOMAS100
