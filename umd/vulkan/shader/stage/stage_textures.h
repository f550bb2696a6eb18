// What a stage reads of its samplers and textures: the fixed samplers of
// the GLES flavour, the textures it samples (for the feedback-loop check of
// draws) and the advanced texture filter its filtered variant needs, with
// the per-draw test whether that variant may run.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_TEXTURES_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_TEXTURES_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_records.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"

namespace Core {

class PipelineLayout;

// A program's fixed samplers: a 32-bit count in the first 8 bytes, then
// 16-byte entries (sampler mode, location word, 8 bytes of sampler state).
// The layout is the one descriptor sets copy their pure samplers from.
struct PureSamplerInfo {
    static constexpr uint64_t HEADER_BYTES = 8;
    static constexpr uint64_t ENTRY_BYTES = 16;
    static constexpr uint64_t DATA_BYTES = 8;
    static constexpr uint64_t GetSize(uint32_t n) { return ENTRY_BYTES * n + HEADER_BYTES; }

    struct Entry {
        uint32_t ssharpMode;
        uint32_t location;
        uint8_t samplerData[DATA_BYTES];
    };
    static_assert(sizeof(Entry) == ENTRY_BYTES, "16-byte entries");

    uint32_t count;
    uint32_t reserved;
    Entry* Entries() { return reinterpret_cast<Entry*>(reinterpret_cast<uint8_t*>(this) + HEADER_BYTES); }
    const Entry* Entries() const
    {
        return reinterpret_cast<const Entry*>(reinterpret_cast<const uint8_t*>(this) + HEADER_BYTES);
    }
};

// Copies the pure-sampler symbols into a block the caller owns (freed with
// `allocator`); null and 0 without symbols.  2 when host memory runs out,
// EC_CONSTANT_DATA_OVERFLOW when a symbol's state exceeds 8 bytes (nothing
// is handed out).
ErrorCode FillPureSamplerInfo(const HostMemAllocator& allocator, const cmpbe_chunk_SSYM& pureSamplers,
                              PureSamplerInfo*& out);

// One texture a stage samples: its set and binding, the binding of the
// separated sampler of a combined image sampler (-1 otherwise), and the
// compiler's hint.
struct TextureUsageInfo {
    int32_t set = 0;
    int32_t binding = 0;
    int32_t separateBinding = -1;
    uint32_t hasHint = 0;
    uint32_t hint = 0;
};
static_assert(sizeof(TextureUsageInfo) == 20, "20-byte records");

using TextureUsageVector = Utils::Vector<TextureUsageInfo, const HostMemAllocator, 4, true>;

// The compiler's base kinds of image and sampler types (a symbol's base
// kind with the combined bit cleared); the driver tells apart only those
// that count as textures.
enum ImageSamplerKind : uint32_t {};
inline constexpr ImageSamplerKind TEXTURE_IMAGE_SAMPLER_KINDS[] = {
    ImageSamplerKind{4},  ImageSamplerKind{5},  ImageSamplerKind{6},  ImageSamplerKind{7},  ImageSamplerKind{8},
    ImageSamplerKind{9},  ImageSamplerKind{27}, ImageSamplerKind{28}, ImageSamplerKind{29}, ImageSamplerKind{30},
    ImageSamplerKind{31}, ImageSamplerKind{32}, ImageSamplerKind{33}, ImageSamplerKind{34}, ImageSamplerKind{35},
    ImageSamplerKind{36}, ImageSamplerKind{37}, ImageSamplerKind{38}, ImageSamplerKind{39}, ImageSamplerKind{40},
    ImageSamplerKind{41}, ImageSamplerKind{42}, ImageSamplerKind{43}, ImageSamplerKind{44}, ImageSamplerKind{46},
    ImageSamplerKind{47}, ImageSamplerKind{61}, ImageSamplerKind{62}, ImageSamplerKind{78}, ImageSamplerKind{79},
    ImageSamplerKind{86}, ImageSamplerKind{87}, ImageSamplerKind{88}, ImageSamplerKind{89}, ImageSamplerKind{90},
    ImageSamplerKind{91}, ImageSamplerKind{92}, ImageSamplerKind{93},
};
static_assert(sizeof(TEXTURE_IMAGE_SAMPLER_KINDS) / sizeof(TEXTURE_IMAGE_SAMPLER_KINDS[0]) == 38);

// Whether a base kind (bit 30 cleared) is one of the texture kinds.
bool IsTextureKind(uint32_t baseKind);
// Appends a record per texture of `images` the layout lets the draw check,
// sorted by set, binding and separate binding.  No layout: nothing is
// recorded.  2 when the vector cannot grow.
ErrorCode LoadTextureUsageInfos(const cmpbe_chunk_SSYM& images, const PipelineLayout* layout,
                                TextureUsageVector& out);

// The filter of a stage whose executable carries a CATF record, or null
// (no record, an unsupported sampler binding, or an update-after-bind
// binding).  2 when host memory runs out or a set has no layout.
ErrorCode BuildAdvancedTextureFilterInfo(const HostMemAllocator& allocator, ShaderKind kind, ApiMode mode,
                                         const cmpbe_chunk_CMMN& common, const cmpbe_chunk_CATF* catf,
                                         const PipelineLayout* layout, AdvancedTextureFilterInfo*& out);

// Bound descriptor memory of each flat set slot (Core::GetSetIndex).
constexpr uint32_t AF_DESCRIPTOR_SLOTS = SHADER_KIND_COUNT * DESCRIPTOR_TYPE_COUNT;

// Whether the filtered variant may run with the bound descriptors.
bool CanUseAf(const void* const (&descriptors)[AF_DESCRIPTOR_SLOTS], const AdvancedTextureFilterInfo& filter,
              ApiMode mode);

}  // namespace Core

#endif
