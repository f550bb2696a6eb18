// The Vulkan format tables: one row per core format, rows for the extension
// and private formats in a map keyed by the format number, the Y'CbCr
// compatible-format records, and the format features of every hardware
// view format.  All of it is constant data; the maps are laid out when the
// library is built, so nothing is allocated or can fail at load.
#ifndef UMD_VULKAN_RESOURCE_FORMAT_TABLES_H
#define UMD_VULKAN_RESOURCE_FORMAT_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "umd/desc/gpu_constants.h"

namespace Core {

// The 32-bit Vulkan format number (core, extension or private).
using Format = uint32_t;

constexpr Format LAST_CORE_FORMAT = 184;  // VK_FORMAT_ASTC_12x12_SRGB_BLOCK
constexpr uint32_t CORE_FORMAT_COUNT = LAST_CORE_FORMAT + 1;
constexpr uint32_t EXTENDED_FORMAT_COUNT = 112;
constexpr uint32_t YUV_COMPATIBLE_FORMAT_COUNT = 28;

struct FormatTableInfo {
    uint32_t viewFormat;  // Gpu::ViewFormat; 0: no hardware format
    uint32_t vibFormat;   // vertex-input code; 0: not a vertex format
    uint8_t yuv;
    uint8_t compressed;
    uint8_t trisection;   // three unpacked components of 8, 16, 32 or 64 bits
    uint32_t componentBits[4];  // lowest component first
    uint8_t astcSrgb;
    uint32_t compatibilityClass;  // one bit per view-compatibility class
    uint8_t bgra;
    uint8_t scaled;
};

struct CompatibleFormatForYuvInfo {
    Format planeFormat[3];     // format of views of each plane; 0: no plane
    uint32_t subsampling[3][3];  // log2 of the x, y, z subsampling per plane
};

struct FormatFeatures {
    uint32_t linearTilingFeatures;
    uint32_t optimalTilingFeatures;
    uint32_t bufferFeatures;
};

// The hash of the format maps: the format number itself.
struct EnumClassHash {
    constexpr size_t operator()(Format format) const { return format; }
};

// A fixed-capacity open-addressing map from format number to a record,
// filled when it is constructed (at compile time for the tables here).
template <typename T, size_t SLOTS>
class FormatMap {
public:
    static_assert((SLOTS & (SLOTS - 1)) == 0, "slot count must be a power of two");

    template <size_t N>
    constexpr explicit FormatMap(const std::array<std::pair<Format, T>, N>& rows) : m_slots{}, m_size(0)
    {
        static_assert(N < SLOTS, "the map needs a free slot to end its probes");
        for (const auto& row : rows) {
            size_t i = EnumClassHash{}(row.first) & (SLOTS - 1);
            while (m_slots[i].used) {
                i = (i + 1) & (SLOTS - 1);
            }
            m_slots[i] = {row.first, true, row.second};
            ++m_size;
        }
    }

    constexpr const T* Find(Format format) const
    {
        for (size_t i = EnumClassHash{}(format) & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
            if (!m_slots[i].used) {
                return nullptr;
            }
            if (m_slots[i].key == format) {
                return &m_slots[i].value;
            }
        }
    }

    constexpr size_t Size() const { return m_size; }

    // True when some key of the map satisfies the predicate.
    template <typename Pred>
    bool AnyKey(Pred pred) const
    {
        for (const Slot& slot : m_slots) {
            if (slot.used && pred(slot.key)) {
                return true;
            }
        }
        return false;
    }

private:
    struct Slot {
        Format key;
        bool used;
        T value;
    };
    std::array<Slot, SLOTS> m_slots;
    size_t m_size;
};

extern const std::array<FormatTableInfo, CORE_FORMAT_COUNT> g_vkFormatTable;
extern const FormatMap<FormatTableInfo, 256> g_vkExtendedFormatTable;
extern const FormatMap<CompatibleFormatForYuvInfo, 64> g_vkCompatibleFormatForYuvTable;
extern const std::array<FormatFeatures, Gpu::VIEW_FORMAT_COUNT> g_formatFeatureTable;

// The row of a format: core formats by index, others through the extension
// map; null for a number in neither.
const FormatTableInfo* FindFormatRow(Format format);
// The Y'CbCr record of a format; null when it has none.
const CompatibleFormatForYuvInfo* FindCompatibleFormatForYuv(Format format);

// Single-precision colour maths of clear-colour packing.
float Pow(float base, float power);
int ILogb(float x);
// Linear to sRGB transfer: clamps to [0, 1], then 12.92 x up to 0.0031308,
// else 1.055 x^0.41666 - 0.055.
float F32ToF32Srgb(float x);

}  // namespace Core

#endif
