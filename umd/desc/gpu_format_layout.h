// How the texels of the uncompressed core Vulkan formats are laid out: the
// channels and their widths, lowest bits first.  Array formats such as
// R8G8B8A8 keep their first channel in byte 0, so in a little-endian texel
// they list in name order; packed formats list from the last letter of the
// name.  The Vulkan format rows read their component widths from here.
// The widths are those of the view format's components, which the
// hardware's description (gpu_view_format.h) also lists lowest bits
// first; only the shared exponent of E5B9G9R9, which the view format does
// not count as a component, has its width here.
#ifndef UMD_DESC_GPU_FORMAT_LAYOUT_H
#define UMD_DESC_GPU_FORMAT_LAYOUT_H

#include <cstdint>

#include "umd/desc/gpu_view_format.h"

namespace Gpu {

// Channel letters: R, G, B, A colour; D depth; S stencil; X unused bits;
// E shared exponent.  Unused slots hold '\0' and width 0.
struct FormatLayout {
    char channels[4];
    uint8_t bits[4];
};

struct FormatFamily {
    uint16_t first;  // Vulkan number of the family's first format
    uint8_t count;   // numeric types in Vulkan order (UNORM, SNORM, ...)
    char channels[4];
};

constexpr uint8_t SHARED_EXPONENT_BITS = 5;

inline constexpr FormatFamily CORE_FORMAT_FAMILIES[] = {
    {1, 1, {'G', 'R'}},             // R4G4_UNORM_PACK8
    {2, 1, {'A', 'B', 'G', 'R'}},   // R4G4B4A4_UNORM_PACK16
    {3, 1, {'A', 'R', 'G', 'B'}},   // B4G4R4A4_UNORM_PACK16
    {4, 1, {'B', 'G', 'R'}},        // R5G6B5_UNORM_PACK16
    {5, 1, {'R', 'G', 'B'}},        // B5G6R5_UNORM_PACK16
    {6, 1, {'A', 'B', 'G', 'R'}},   // R5G5B5A1_UNORM_PACK16
    {7, 1, {'A', 'R', 'G', 'B'}},   // B5G5R5A1_UNORM_PACK16
    {8, 1, {'B', 'G', 'R', 'A'}},   // A1R5G5B5_UNORM_PACK16
    {9, 7, {'R'}},                  // R8
    {16, 7, {'R', 'G'}},            // R8G8
    {23, 7, {'R', 'G', 'B'}},       // R8G8B8
    {30, 7, {'B', 'G', 'R'}},       // B8G8R8
    {37, 7, {'R', 'G', 'B', 'A'}},  // R8G8B8A8
    {44, 7, {'B', 'G', 'R', 'A'}},  // B8G8R8A8
    {51, 7, {'R', 'G', 'B', 'A'}},  // A8B8G8R8_PACK32
    {58, 6, {'B', 'G', 'R', 'A'}},  // A2R10G10B10_PACK32
    {64, 6, {'R', 'G', 'B', 'A'}},  // A2B10G10R10_PACK32
    {70, 7, {'R'}},                 // R16
    {77, 7, {'R', 'G'}},            // R16G16
    {84, 7, {'R', 'G', 'B'}},       // R16G16B16
    {91, 7, {'R', 'G', 'B', 'A'}},  // R16G16B16A16
    {98, 3, {'R'}},                 // R32
    {101, 3, {'R', 'G'}},           // R32G32
    {104, 3, {'R', 'G', 'B'}},      // R32G32B32
    {107, 3, {'R', 'G', 'B', 'A'}}, // R32G32B32A32
    {110, 3, {'R'}},                // R64
    {113, 3, {'R', 'G'}},           // R64G64
    {116, 3, {'R', 'G', 'B'}},      // R64G64B64
    {119, 3, {'R', 'G', 'B', 'A'}}, // R64G64B64A64
    {122, 1, {'R', 'G', 'B'}},      // B10G11R11_UFLOAT_PACK32
    {123, 1, {'R', 'G', 'B', 'E'}}, // E5B9G9R9_UFLOAT_PACK32
    {124, 1, {'D'}},                // D16_UNORM
    {125, 1, {'D', 'X'}},           // X8_D24_UNORM_PACK32
    {126, 1, {'D'}},                // D32_SFLOAT
    {127, 1, {'S'}},                // S8_UINT
    {128, 1, {'D', 'S'}},           // D16_UNORM_S8_UINT
    {129, 1, {'D', 'S'}},           // D24_UNORM_S8_UINT
    {130, 1, {'D', 'S'}},           // D32_SFLOAT_S8_UINT
};

// The view format of a core format: its own number, but for the packed
// A8B8G8R8 formats, which use the view formats of their R8G8B8A8 twins.
constexpr uint32_t CoreViewFormat(uint32_t format)
{
    return format >= 51 && format <= 57 ? format - 14 : format;
}

// The layout of an uncompressed core format (1 to 130); an empty layout for
// every other number.
constexpr FormatLayout GetCoreFormatLayout(uint32_t format)
{
    for (const FormatFamily& family : CORE_FORMAT_FAMILIES) {
        if (format >= family.first && format < family.first + family.count) {
            const ViewFormatLayout& view = GetViewFormatLayout(CoreViewFormat(format));
            FormatLayout layout{};
            for (uint32_t i = 0; i < 4; ++i) {
                layout.channels[i] = family.channels[i];
                layout.bits[i] = family.channels[i] == 'E' ? SHARED_EXPONENT_BITS : view.componentBits[i];
            }
            return layout;
        }
    }
    return FormatLayout{};
}

}  // namespace Gpu

#endif
