// What the blit tests read of a transfer's binning draw (its quad's
// positions and texture coordinates), below the entry points and through
// them.
#ifndef UMD_VULKAN_TRANSFER_TESTS_IMAGE_BLIT_DRAWS_H
#define UMD_VULKAN_TRANSFER_TESTS_IMAGE_BLIT_DRAWS_H

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "umd/vulkan/transfer/transfer_mode.h"

namespace ImageTransferTests {

constexpr uint32_t kRgba8 = VK_FORMAT_R8G8B8A8_UNORM;

// Corner c of a draw's texture coordinates, `components` floats each.
inline const float* TexCorner(uint64_t draw, uint32_t components, uint32_t corner)
{
    return reinterpret_cast<const float*>(draw + Core::BinningCommandArea::TEXCOORDS) + components * corner;
}

inline const float* Position(uint64_t draw, uint32_t corner)
{
    return reinterpret_cast<const float*>(draw + Core::BinningCommandArea::POSITIONS) + 4 * corner;
}

}  // namespace ImageTransferTests

#endif
