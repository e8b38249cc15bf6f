// The instrument driver's own status codes (0xBFFA4xxx errors), as the system returns them.
#pragma once

#include <cstdint>

namespace qvtavrelerrors {

constexpr std::int32_t code(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

// The resource name of a session open names no device the system knows.
constexpr std::int32_t ERROR_UNKNOWN_DEVICE = code(0xBFFA4000u);
// A request refused: the client's privilege is too low for the method, the driver session has
// no room for another client, or a conflicting session may not be closed.
constexpr std::int32_t ERROR_REQUEST_REFUSED = code(0xBFFA4003u);
// Warnings: the instrument coerced a value to the nearest one it supports; a measurement was
// taken while the instrument's calibration was out of date.
constexpr std::int32_t WARNING_VALUE_COERCED = code(0x3FFA4001u);
constexpr std::int32_t WARNING_CALIBRATION_OUT_OF_DATE = code(0x3FFA4002u);
// A wait for an instrument event ended at its time-out.
constexpr std::int32_t ERROR_MAX_TIME_EXCEEDED = code(0xBFFA4010u);
// The function requires a single channel, but the channel string names more than one.
constexpr std::int32_t ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL = code(0xBFFA4086u);
// A channel table was asked for with channel numbers not in ascending order.
constexpr std::int32_t ERROR_CHANNELS_OUT_OF_ORDER = code(0xBFFA4087u);

}  // namespace qvtavrelerrors
