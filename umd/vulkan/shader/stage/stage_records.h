// The records of a compiled stage that the pipeline tables and the
// per-draw table builders of recording read: resource-mapping slices, the
// constant-folding nodes with their constant-buffer tables, the executable
// information of a variant and the internal-uniform information.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_RECORDS_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "umd/vulkan/shader/stage/const_folding.h"

namespace Core {

// The stage records the resource tables and the pipeline table copy: each
// stage builds them from its compiler chunks in its common initialisation
// (stage_base.h).
struct RmuSlice {
    static constexpr uint32_t MakeKey(uint32_t set, uint32_t urtIndex) { return urtIndex << 16 | (set & 0xFFFF); }
    // The descriptor set, -1 for data in no set.
    int32_t GetSet() const { return static_cast<int16_t>(key & 0xFFFF); }
    uint32_t GetUrtIndex() const { return key >> 16; }

    uint32_t key;  // URT index in bits 16-31, descriptor set in bits 0-15
    uint32_t sourceOffset;
    uint32_t rmuOffset;
    int32_t size;
};
static_assert(sizeof(RmuSlice) == 16, "records hold 16-byte slices");

struct EbinInfo {
    const RmuSlice* rmuSlices = nullptr;
    uint32_t rmuSliceCount = 0;
    uint32_t registerCount = 0;
    ConstFoldingNode* constFoldingNode = nullptr;
};

struct InternalUniformInfo {
    uint32_t urtMask = 0;
    uint32_t csharpCount = 0;
    uint32_t suppliedMask = 0;
    uint64_t csharp = 0;  // address of the constant-buffer descriptor
    uint32_t resourceMask = 0;
};

// A stage's advanced texture filter: the five parameters of its CATF
// record (param0 bytes into the stage's resource-mapping table, param1
// entries; reuseMode 2 always, 3 by the variant), where the sampler and
// texture descriptors it depends on lie (flat set slot and index), and the
// format precision the filter needs.
struct AdvancedTextureFilterInfo {
    uint32_t param0 = 0;
    uint32_t param1 = 0;
    uint32_t reuseMode = 0;
    uint32_t checkTexture = 0;
    uint32_t filterFlags = 0;
    uint32_t samplerSet = 0;
    uint32_t samplerIndex = 0;
    uint32_t textureSet = 0;
    uint32_t textureIndex = 0;
    uint32_t formatNeed = 0;
};
static_assert(sizeof(AdvancedTextureFilterInfo) == 40, "ten 32-bit fields");

}  // namespace Core

#endif
