// What session open needs of the session utility exports.
#pragma once

#include "qvkord/autoClose/AutoCloseObjects.h"

namespace qvtavrelremote {

// The close function last set by qvTavrelRemote_SetCloseFunctionPointer (null when unset).
qvkord::CloseFunction closeFunction() noexcept;

}  // namespace qvtavrelremote
