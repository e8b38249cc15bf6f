// A repeated-capability table as the channel parser sees it: names by position and positions by
// name. Positions are zero-based.
#pragma once

#include <cstdint>

namespace qvkord {

class iRepCapInfo {
public:
    // The position of the entry whose name matches `name` (the table decides how names match),
    // or -1.
    virtual std::int32_t getIndex(const char* name) = 0;
    // The entry's name; an empty text when there is none.
    virtual const char* getName(std::uint32_t position) = 0;
    // All names joined by ",".
    virtual const char* getNames() = 0;
    // The number of entries, or -1 when the table cannot be used.
    virtual std::int32_t getCount() = 0;

    virtual ~iRepCapInfo() = default;
};

}  // namespace qvkord
