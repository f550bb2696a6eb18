// How the loaders find their way through the compiler's chunk records: a
// variant by key, and whether a symbol takes part at all.
#ifndef UMD_VULKAN_SHADER_STAGE_CHUNK_RECORDS_H
#define UMD_VULKAN_SHADER_STAGE_CHUNK_RECORDS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"

namespace Core {

// The first of count executables whose variant is key, in array order.
inline const cmpbe_chunk_EBIN* FindEbin(const cmpbe_chunk_EBIN* ebins, unsigned count, uint32_t key)
{
    for (unsigned i = 0; ebins != nullptr && i < count; ++i) {
        if (ebins[i].variant == key) {
            return &ebins[i];
        }
    }
    return nullptr;
}

// A symbol the compiler left unassigned or inactive is skipped.
inline bool IsValidSymb(const cmpbe_chunk_SYMB& symbol)
{
    return symbol.location != CMPBE_SYMB_LOCATION_NONE && symbol.flags != 0;
}

}  // namespace Core

#endif
