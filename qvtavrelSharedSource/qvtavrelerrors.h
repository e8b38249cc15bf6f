// Status codes of the instrument driver qvTavrel (the 0xBFFA4xxx range), "qvtavrelerrors::...".
#pragma once

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelerrors {

constexpr ViStatus code(uint32_t bits) { return static_cast<ViStatus>(bits); }

// A wait for an instrument event ended at its time-out.
constexpr ViStatus ERROR_MAX_TIME_EXCEEDED = code(0xBFFA4010u);
// The function requires a single channel, but the channel string names more than one.
constexpr ViStatus ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL = code(0xBFFA4086u);

}  // namespace qvtavrelerrors
