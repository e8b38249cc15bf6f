// What a session allows other processes to do when they need its channels: the values of the
// DriverSetup tag "AutoCloseBehavior". They are stored in the cross-process session table.
#pragma once

#include <cstdint>

namespace qvkord {

enum class AutoCloseBehavior : std::int32_t {
    Never = 0,        // "Never": the session is never closed on another's request
    SameProcess = 1,  // "SameProcess": the default when the tag is not given
    AnyProcess = 2,   // "AnyProcess": any process may ask the session's owner to close it
};

}  // namespace qvkord
