// The hidden engine attribute that holds a client session's per-session object.
#pragma once

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

struct SessionAttributeDefinition {
    static constexpr ViAttr id = 1200255;  // 0x12507F
    static constexpr const char* name = "QVTAVRELREMOTE_ATTR_SESSION_PTR";
};

}  // namespace qvtavrelremote
