// Client session open, short of the conversion of its outcome: the open exports run it and then
// convert what it left, exactly once, into their result and the error information of handle 0.
#pragma once

#include <cstdint>

#include "foundation/qverr/CodeAndText.h"
#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

// Opens a client session into `newVi` (0 after a failure, untouched when null). A failure of the
// library itself is left in `status` with its full elaboration (error constant, usage and ordered
// data), a server's refusal in `outcome`; neither is converted or stored here. `language` gets the
// language of the open's error texts: the new session's, taken while the session table was still
// locked (the session may be closed by then), or after a failure the process default.
void runSessionOpen(ViConstString resourceName, ViConstString channelList, ViInt16 idQuery, ViInt16 reset,
                    ViConstString optionString, ViSession* newVi, qverr::Status& status, qverr::CodeAndText& outcome,
                    std::int32_t& language) noexcept;

}  // namespace qvtavrelremote
