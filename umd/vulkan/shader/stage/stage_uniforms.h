// What a stage reads of its uniform symbols and executable: the constant
// data it carries itself (internal uniforms, with their constant-buffer
// descriptor), the resource-mapping slices the per-draw table builders turn
// into table words, and the per-stage figures of its descriptors.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_UNIFORMS_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_UNIFORMS_H

#include <cstdint>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/desc_field.h"
#include "umd/desc/resource_desc.h"
#include "umd/desc/sbd.h"
#include "umd/mmngr/device_memory.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_records.h"

namespace Core {

// The flavour a loader reads symbols in, and whether uniform location
// words carry a 16-bit URT index and offset (else 4 and 28 bits).
struct ApiModeInfo {
    ApiMode mode = ApiMode::VULKAN;
    bool shortLocations = false;
};

using RmuSliceVector = Utils::Vector<RmuSlice, const HostMemAllocator, alignof(RmuSlice), true>;

// A symbol's constant data does not fit the place it names.
constexpr ErrorCode EC_CONSTANT_DATA_OVERFLOW = EC_RESERVED_4;

// Special URT indices.
constexpr uint32_t URT_POINT_SIZE_PARAMETERS = 2;
constexpr uint32_t URT_GLES_INTERFACE = 17;
constexpr uint32_t URT_GLES_DRIVER_STATE = 18;
// A slice key's set half when the data is not in a descriptor set.
constexpr uint32_t RMU_SLICE_NO_SET = 0xFFFF;

// Bits of an internal-uniform info's resource mask.
constexpr uint32_t RESOURCE_MASK_URT1 = 0x4000;
constexpr uint32_t RESOURCE_MASK_SEMANTICS_27 = 0x8000;
constexpr uint32_t RESOURCE_MASK_SEMANTICS_117 = 0x10000;
constexpr uint32_t RESOURCE_MASK_SEMANTICS_23 = 0x20000;
constexpr uint32_t RESOURCE_MASK_REGISTERS = 0x40000;

// Where internal uniforms and instruction blocks live in pipeline memory.
constexpr DevMemTypes INTERNAL_UNIFORM_MEMORY = DEV_MEM_TYPE_INTERNAL;
constexpr uint32_t INTERNAL_UNIFORM_USAGE = 4;
constexpr uint32_t INTERNAL_UNIFORM_DATA_ALIGNMENT = 16;
constexpr uint32_t INTERNAL_UNIFORM_CSHARP_ALIGNMENT = 32;
constexpr uint32_t CSHARP_BYTES = 16;
// Entries a stage's constant-buffer table may have: what the shader-binding
// descriptor's count field holds.
constexpr uint32_t MAX_STAGE_CSHARP_ENTRIES = 1U << DescLayout::Sbd::CsharpCount::width;

constexpr uint32_t MakeRmuSliceKey(uint32_t set, uint32_t urtIndex)
{
    return RmuSlice::MakeKey(set, urtIndex);
}

// The URT index a symbol's data lives in.
uint32_t GetUboIndex(const cmpbe_chunk_SYMB& symbol, ApiModeInfo mode);
// A uniform's byte offset inside its URT, or inside its buffer for one
// bound by set and binding (whose location word is the descriptor index).
constexpr uint32_t GetUniformOffset(const cmpbe_chunk_SYMB& symbol, bool shortLocations)
{
    if ((symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0) {
        return symbol.explicit_offset;
    }
    return shortLocations ? symbol.location & 0xFFFF : symbol.location & 0x0FFFFFFF;
}

// A GLES interface-buffer or driver-state slice; false for other symbols.
bool FillRmuSliceForGlesInterfaceUniform(const cmpbe_chunk_SYMB& symbol, RmuSlice& slice,
                                         const cmpbe_chunk_RLOC& relocation, ShaderKind kind, ApiModeInfo mode);
void FillRmuSlice(RmuSlice& slice, const cmpbe_chunk_SYMB& symbol, const cmpbe_chunk_RLOC& relocation,
                  ShaderKind kind, ApiModeInfo mode);
// Appends the executable's slices, sorted by key, source and table offset,
// adjacent runs merged; ORs the sets of relocated set symbols into
// `setMask`.  2 when a vector cannot grow.
ErrorCode FillRmuSlices(const cmpbe_chunk_EBIN& executable, const cmpbe_chunk_SSYM& uniforms, ShaderKind kind,
                        RmuSliceVector& out, ApiModeInfo mode, uint32_t* setMask);

// Stage descriptor figures.
uint32_t GetDynamicProgramControlLevel(const cmpbe_chunk_EBIN& executable);
uint32_t GetMaxIbCount(uint32_t stage);
constexpr uint32_t GetConstFoldingMaxMergeCount(ApiMode, ShaderKind)
{
    return 1;
}

// The constant data of a stage's uniform symbols: a 16-byte constant-
// buffer descriptor in pipeline memory, naming the data by the address the
// GPU reads it at.  `info.csharp` receives the descriptor's GPU address.
// 1 when pipeline memory runs out, 2 when host memory does, 4 when a
// symbol's constant data does not fit its place, 3 (logged) when the
// stage supplies a buffer at a table index the stage's descriptor cannot
// reach.
template <typename Memory>
ErrorCode LoadInternalUniforms(ShaderKind kind, InternalUniformInfo& info, const cmpbe_chunk_SSYM& uniforms,
                               Memory& memory, ApiModeInfo mode);

// ---- implementation ------------------------------------------------------------

namespace StageUniformsDetail {


inline bool Skipped(const cmpbe_chunk_SYMB& symbol)
{
    return !IsValidSymb(symbol) || (symbol.flags & CMPBE_SYMB_FLAG_EXPLICIT_BINDING) != 0;
}

}  // namespace StageUniformsDetail

template <typename Memory>
ErrorCode LoadInternalUniforms(ShaderKind kind, InternalUniformInfo& info, const cmpbe_chunk_SSYM& uniforms,
                               Memory& memory, ApiModeInfo mode)
{
    using namespace StageUniformsDetail;
    info = InternalUniformInfo{};
    Utils::Vector<uint32_t> withData{HostMemAllocator()};
    uint32_t dataSize = 0;
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[i];
        if (Skipped(symbol)) {
            continue;
        }
        const uint32_t index = GetUboIndex(symbol, mode);
        if (index == URT_GLES_INTERFACE || symbol.semantics == CMPBE_SEMANTICS_XFB_BUFFER ||
            symbol.semantics == CMPBE_SEMANTICS_XFB_CAPACITY) {
            continue;
        }
        if (mode.mode == ApiMode::VULKAN) {
            info.urtMask |= 1U << (index % 32);
            if ((symbol.flags & CMPBE_SYMB_FLAG_STAGE_CONSTANT_BUFFER) != 0) {
                info.suppliedMask |= 1U << (index % 32);
            }
            if (index == 1) {
                info.resourceMask |= RESOURCE_MASK_URT1;
            }
        }
        if (symbol.initial_value != nullptr) {
            const uint64_t end = uint64_t{GetUniformOffset(symbol, mode.shortLocations)} +
                                 4ULL * symbol.initial_value->word_count;
            if (end > UINT32_MAX) {
                return EC_CONSTANT_DATA_OVERFLOW;
            }
            if (end > dataSize) {
                dataSize = static_cast<uint32_t>(end);
            }
            if (!withData.PushBack(i)) {
                return EC_OUT_OF_HOST_MEMORY;
            }
        }
    }
    for (uint32_t i = 0; i < uniforms.count; ++i) {
        const cmpbe_chunk_SYMB& symbol = uniforms.symbols[i];
        if (Skipped(symbol)) {
            continue;
        }
        if (symbol.semantics == CMPBE_SEMANTICS_UNIFORM_27) {
            info.resourceMask |= RESOURCE_MASK_SEMANTICS_27;
            if (kind == SHADER_KIND_FRAGMENT) {
                break;
            }
        } else if (symbol.semantics == CMPBE_SEMANTICS_UNIFORM_117) {
            info.resourceMask |= RESOURCE_MASK_SEMANTICS_117;
        } else if (symbol.semantics == CMPBE_SEMANTICS_UNIFORM_23) {
            info.resourceMask |= RESOURCE_MASK_SEMANTICS_23;
        }
    }
    info.csharpCount = info.suppliedMask == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(info.suppliedMask));
    if (info.csharpCount > MAX_STAGE_CSHARP_ENTRIES) {
        // The shader-binding descriptor's count field cannot name the
        // table, and a shorter one would let the shader read past it.
        return LogFail(EC_FAILURE, LOG_LEVEL_ERROR, LOG_MODULE_VK,
                       "Stage constant buffer table of %u entries exceeds the %u a shader binding descriptor holds.",
                       info.csharpCount, MAX_STAGE_CSHARP_ENTRIES);
    }
    if (dataSize > 0) {
        DeviceMemory* data =
            memory.Alloc(dataSize, INTERNAL_UNIFORM_DATA_ALIGNMENT, INTERNAL_UNIFORM_MEMORY, INTERNAL_UNIFORM_USAGE);
        DeviceMemory* csharp = data == nullptr ? nullptr
                                               : memory.Alloc(CSHARP_BYTES, INTERNAL_UNIFORM_CSHARP_ALIGNMENT,
                                                              INTERNAL_UNIFORM_MEMORY, INTERNAL_UNIFORM_USAGE);
        if (csharp == nullptr || data->GetCpuAddr() == 0 || csharp->GetCpuAddr() == 0) {
            return EC_OUT_OF_DEVICE_MEMORY;
        }
        auto* bytes = reinterpret_cast<uint8_t*>(data->GetCpuAddr());
        auto* descriptor = reinterpret_cast<uint8_t*>(csharp->GetCpuAddr());
        (void)memset_s(descriptor, CSHARP_BYTES, 0, CSHARP_BYTES);
        (void)memset_s(bytes, dataSize, 0, dataSize);
        for (uint64_t n = 0; n < withData.Size(); ++n) {
            const cmpbe_chunk_SYMB& symbol = uniforms.symbols[withData[n]];
            const uint32_t offset = GetUniformOffset(symbol, mode.shortLocations);
            const uint64_t bytesToCopy = 4ULL * symbol.initial_value->word_count;
            if (bytesToCopy != 0 &&
                (symbol.initial_value->words == nullptr ||
                 memcpy_s(bytes + offset, dataSize - offset, symbol.initial_value->words, bytesToCopy) != 0)) {
                return EC_CONSTANT_DATA_OVERFLOW;
            }
        }
        // The GPU reads the data and the descriptor at their GPU addresses,
        // whatever the CPU maps them at.
        DescLayout::Store<DescLayout::Csharp::Address>(descriptor, data->GetGpuAddr());
        DescLayout::Store<DescLayout::Csharp::Size>(descriptor, dataSize);
        info.csharp = csharp->GetGpuAddr();
    }
    return EC_SUCCESS;
}

}  // namespace Core

#endif
