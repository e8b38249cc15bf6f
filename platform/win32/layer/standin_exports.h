// What the platform layer reads from a stand-in library when it loads it as a module.
//
// Stand-ins include this header (it needs nothing of the layer) to declare:
//
//   qvsim_imageVersion  the module's image version as one 32-bit word: the major version in the
//                       low and the minor version in the high half, as the system reads the
//                       word from the optional header. Never 0. qv_standin() gives every
//                       stand-in a weak default (1.0) that a definition of its own replaces.
//   qvsim_ordinals      optional: the exports reachable by ordinal (GetProcAddress with
//                       MAKEINTRESOURCEA(n)), a table ended by an entry whose name is null.
#pragma once

#include <stdint.h>

#define QVSIM_IMAGE_VERSION_WORD(major, minor) \
    ((static_cast<uint32_t>(minor) << 16) | (static_cast<uint32_t>(major) & 0xFFFFu))

extern "C" {

struct QvsimOrdinalExport {
    uint16_t ordinal;
    const char* name;
};

}  // extern "C"

#define QVSIM_IMAGE_VERSION_SYMBOL "qvsim_imageVersion"
#define QVSIM_ORDINALS_SYMBOL "qvsim_ordinals"
