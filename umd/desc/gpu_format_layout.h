// How the texels of the uncompressed core Vulkan formats are laid out: the
// channels and their widths, lowest bits first.  Array formats such as
// R8G8B8A8 keep their first channel in byte 0, so in a little-endian texel
// they list in name order; packed formats list from the last letter of the
// name.  The Vulkan format rows read their component widths from here; the
// hardware's view formats have their own description (gpu_view_format.h).
#ifndef UMD_DESC_GPU_FORMAT_LAYOUT_H
#define UMD_DESC_GPU_FORMAT_LAYOUT_H

#include <cstdint>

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
    FormatLayout layout;
};

inline constexpr FormatFamily CORE_FORMAT_FAMILIES[] = {
    {1, 1, {{'G', 'R'}, {4, 4}}},                      // R4G4_UNORM_PACK8
    {2, 1, {{'A', 'B', 'G', 'R'}, {4, 4, 4, 4}}},      // R4G4B4A4_UNORM_PACK16
    {3, 1, {{'A', 'R', 'G', 'B'}, {4, 4, 4, 4}}},      // B4G4R4A4_UNORM_PACK16
    {4, 1, {{'B', 'G', 'R'}, {5, 6, 5}}},              // R5G6B5_UNORM_PACK16
    {5, 1, {{'R', 'G', 'B'}, {5, 6, 5}}},              // B5G6R5_UNORM_PACK16
    {6, 1, {{'A', 'B', 'G', 'R'}, {1, 5, 5, 5}}},      // R5G5B5A1_UNORM_PACK16
    {7, 1, {{'A', 'R', 'G', 'B'}, {1, 5, 5, 5}}},      // B5G5R5A1_UNORM_PACK16
    {8, 1, {{'B', 'G', 'R', 'A'}, {5, 5, 5, 1}}},      // A1R5G5B5_UNORM_PACK16
    {9, 7, {{'R'}, {8}}},                              // R8
    {16, 7, {{'R', 'G'}, {8, 8}}},                     // R8G8
    {23, 7, {{'R', 'G', 'B'}, {8, 8, 8}}},             // R8G8B8
    {30, 7, {{'B', 'G', 'R'}, {8, 8, 8}}},             // B8G8R8
    {37, 7, {{'R', 'G', 'B', 'A'}, {8, 8, 8, 8}}},     // R8G8B8A8
    {44, 7, {{'B', 'G', 'R', 'A'}, {8, 8, 8, 8}}},     // B8G8R8A8
    {51, 7, {{'R', 'G', 'B', 'A'}, {8, 8, 8, 8}}},     // A8B8G8R8_PACK32
    {58, 6, {{'B', 'G', 'R', 'A'}, {10, 10, 10, 2}}},  // A2R10G10B10_PACK32
    {64, 6, {{'R', 'G', 'B', 'A'}, {10, 10, 10, 2}}},  // A2B10G10R10_PACK32
    {70, 7, {{'R'}, {16}}},                            // R16
    {77, 7, {{'R', 'G'}, {16, 16}}},                   // R16G16
    {84, 7, {{'R', 'G', 'B'}, {16, 16, 16}}},          // R16G16B16
    {91, 7, {{'R', 'G', 'B', 'A'}, {16, 16, 16, 16}}}, // R16G16B16A16
    {98, 3, {{'R'}, {32}}},                            // R32
    {101, 3, {{'R', 'G'}, {32, 32}}},                  // R32G32
    {104, 3, {{'R', 'G', 'B'}, {32, 32, 32}}},         // R32G32B32
    {107, 3, {{'R', 'G', 'B', 'A'}, {32, 32, 32, 32}}},// R32G32B32A32
    {110, 3, {{'R'}, {64}}},                           // R64
    {113, 3, {{'R', 'G'}, {64, 64}}},                  // R64G64
    {116, 3, {{'R', 'G', 'B'}, {64, 64, 64}}},         // R64G64B64
    {119, 3, {{'R', 'G', 'B', 'A'}, {64, 64, 64, 64}}},// R64G64B64A64
    {122, 1, {{'R', 'G', 'B'}, {11, 11, 10}}},         // B10G11R11_UFLOAT_PACK32
    {123, 1, {{'R', 'G', 'B', 'E'}, {9, 9, 9, 5}}},    // E5B9G9R9_UFLOAT_PACK32
    {124, 1, {{'D'}, {16}}},                           // D16_UNORM
    {125, 1, {{'D', 'X'}, {24, 8}}},                   // X8_D24_UNORM_PACK32
    {126, 1, {{'D'}, {32}}},                           // D32_SFLOAT
    {127, 1, {{'S'}, {8}}},                            // S8_UINT
    {128, 1, {{'D', 'S'}, {16, 8}}},                   // D16_UNORM_S8_UINT
    {129, 1, {{'D', 'S'}, {24, 8}}},                   // D24_UNORM_S8_UINT
    {130, 1, {{'D', 'S'}, {32, 8}}},                   // D32_SFLOAT_S8_UINT
};

// The layout of an uncompressed core format (1 to 130); an empty layout for
// every other number.
constexpr FormatLayout GetCoreFormatLayout(uint32_t format)
{
    for (const FormatFamily& family : CORE_FORMAT_FAMILIES) {
        if (format >= family.first && format < family.first + family.count) {
            return family.layout;
        }
    }
    return FormatLayout{};
}

}  // namespace Gpu

#endif
