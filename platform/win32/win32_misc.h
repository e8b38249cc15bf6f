// Platform layer: misc functions of the Windows API subset.
#pragma once

#include "platform/win32/win32_types.h"
