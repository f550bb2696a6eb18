// Reading compiled binaries back into the compiler's record tree, and
// turning each stage's tree into its stage object.
//
// A graphics program loads its stages strictly in the order vertex,
// tessellation control, tessellation evaluation, geometry, fragment: each
// stage reads the outputs the stage before it published in the extra-info
// record.  A stage object belongs to the program from the moment it enters
// its slot, so a load that fails half-way leaves the program's teardown
// everything to free.
//
// The loader is written over the stage classes it is given (the program's
// tuple names them), so that the tests can load stages whose Init they
// steer.
#ifndef UMD_VULKAN_SHADER_COMPILE_SHADER_LOADER_H
#define UMD_VULKAN_SHADER_COMPILE_SHADER_LOADER_H

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/host_mem_allocator.h"
#include "umd/utils/containers/vector.h"
#include "umd/utils/dbg/dbg_log.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/shader/compile/compile_info.h"
#include "umd/vulkan/shader/stage/pipeline_memory_allocator.h"
#include "umd/vulkan/shader/stage/shader_kind.h"
#include "umd/vulkan/shader/stage/stage_interface.h"

namespace Core {

// Keeps the chunk trees of a program's stages alive past the load, for a
// later link step: every tree is read into `allocator`, and the loader
// records the root of each kind it loads (vertex to subpass shading).
struct LinkResult {
    SimpleAllocator* allocator = nullptr;
    const cmpbe_chunk_DBS2* roots[SHADER_KIND_SUBPASS_SHADING + 1] = {};
};

using StageEncoder = PayloadEncoder<1, CommandPayloads>;

// A binary slot whose data is already a deserialised root: the loader uses
// it as it is and frees nothing of it.
constexpr uint32_t SHADER_BINARY_ROOT = 2;

// What one graphics load hands to each stage.
struct LoadGraphicShaderInfo {
    const HostMemAllocator* allocator = nullptr;
    StageEncoder* programEncoder = nullptr;
    PipelineMemoryAllocator* pipelineMemory = nullptr;
    Utils::Vector<uint32_t>* psoPayloads = nullptr;
    Utils::Vector<uint32_t>* prePsoPayloads = nullptr;
    ShaderExtraInfo* extraInfo = nullptr;
    ApiMode apiMode = ApiMode::VULKAN;
    LinkResult* linkResult = nullptr;
    // A program of the driver's own, whose empty slots are so by design.
    bool internalProgram = false;
};

namespace ShaderLoader {

// The tree of a binary, every record from the arena, or null when the
// bytes do not parse.  An ELF image goes through the conversion alone and
// is never handed to the chunk reader.
cmpbe_chunk_DBS2* Deserialize(const void* data, unsigned int size, SimpleAllocator& allocator);

// The vector a stage of `kind` writes its pipeline-state words into: the
// stages before a geometry stage feed the pre-binning image.
inline Utils::Vector<uint32_t>* GetPsoPayloads(const LoadGraphicShaderInfo& info, ShaderKind kind)
{
    const bool preBinning = kind == SHADER_KIND_VERTEX || kind == SHADER_KIND_TESS_CONTROL ||
                            kind == SHADER_KIND_TESS_EVALUATION;
    if (preBinning && info.extraInfo != nullptr && info.extraInfo->hasGeometryShader) {
        return info.prePsoPayloads;
    }
    return info.psoPayloads;
}

// Reads (or takes, for a type-2 binary) the stage's tree and runs the
// stage's Init on it; the Init's own result is passed on unchanged, 3 when
// there is no tree.  Without a link result the tree is freed on return, so
// a stage must copy what it keeps.
template <typename Stage, typename... Args>
ErrorCode CreateShader(LinkResult* linkResult, Stage& stage, const ShaderBinary& binary, Args&&... args)
{
    SimpleAllocator local{HostMemAllocator()};
    const cmpbe_chunk_DBS2* root = nullptr;
    if (binary.type == SHADER_BINARY_ROOT) {
        root = static_cast<const cmpbe_chunk_DBS2*>(binary.data);
    } else if (binary.size <= UINT32_MAX) {
        SimpleAllocator& arena = linkResult != nullptr && linkResult->allocator != nullptr ? *linkResult->allocator
                                                                                           : local;
        root = Deserialize(binary.data, static_cast<unsigned int>(binary.size), arena);
    }
    if (root == nullptr) {
        return EC_FAILURE;
    }
    if (linkResult != nullptr) {
        linkResult->roots[Stage::KIND] = root;
    }
    return stage.Init(*root, std::forward<Args>(args)...);
}

// Loads graphics slot I: an empty binary is skipped (the vertex and
// fragment slots of an application's program say so in the log); any
// failure of the stage is 3.
template <uint32_t I, typename Tuple>
ErrorCode LoadSingleShader(Tuple& stages, const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                           LoadGraphicShaderInfo& info)
{
    using Stage = std::remove_pointer_t<std::tuple_element_t<I, Tuple>>;
    static_assert(Stage::KIND == I, "tuple slot i holds the stage of kind i");
    const ShaderBinary& binary = binaries[I];
    if (binary.size == 0) {
        if ((I == SHADER_KIND_VERTEX || I == SHADER_KIND_FRAGMENT) && !info.internalProgram) {
            KREL_LOG_WARN(LOG_MODULE_CORE, "VUKLAN: load shader %d is nullptr.\n", static_cast<int>(I));
        }
        return EC_SUCCESS;
    }
    Stage* stage = info.allocator->template NewObject<Stage>(*info.allocator, info.apiMode);
    if (stage == nullptr) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    std::get<I>(stages) = stage;
    Utils::Vector<uint32_t>* words = GetPsoPayloads(info, static_cast<ShaderKind>(I));
    if (words == nullptr || info.programEncoder == nullptr || info.pipelineMemory == nullptr ||
        info.extraInfo == nullptr) {
        return EC_FAILURE;
    }
    CommandPayloads payloads(*words);
    StageEncoder encoder(&payloads);
    encoder.BeginSetDesc(0);
    const ErrorCode result = CreateShader(info.linkResult, *stage, binary, *info.programEncoder, encoder,
                                          *info.pipelineMemory, *info.extraInfo);
    encoder.EndSetDesc();
    if (result != EC_SUCCESS || payloads.HasError()) {
        return EC_FAILURE;
    }
    if (!stage->IsSeperate()) {
        info.extraInfo->outputs = &stage->GetOutputVariables();
        info.extraInfo->srvsOutputs = &stage->GetSRVSOutputVariables();
        info.extraInfo->interfaceUbo = &stage->GetInterfaceUbo();
    }
    return EC_SUCCESS;
}

template <uint32_t I, uint32_t N>
struct Looper {
    template <typename Tuple>
    static ErrorCode Load(Tuple& stages, const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                          LoadGraphicShaderInfo& info)
    {
        const ErrorCode result = LoadSingleShader<I>(stages, binaries, info);
        if constexpr (N > 1) {
            if (result == EC_SUCCESS) {
                return Looper<I + 1, N - 1>::Load(stages, binaries, info);
            }
        }
        return result;
    }
};

// Loads slots 0 to 4 in kind order; the first failure ends the load.
template <typename Tuple>
ErrorCode LoadGraphicShaders(Tuple& stages, const ShaderBinary (&binaries)[SHADER_KIND_COUNT],
                             LoadGraphicShaderInfo& info)
{
    static_assert(std::tuple_size_v<Tuple> == SHADER_KIND_FRAGMENT + 1, "five graphics slots");
    if (info.allocator == nullptr) {
        return EC_FAILURE;
    }
    return Looper<0, SHADER_KIND_FRAGMENT + 1>::Load(stages, binaries, info);
}

}  // namespace ShaderLoader

// The variant key of a graphics program: the OR of its stages' keys, an
// absent stage contributing 0.
struct VariantCollector {
    template <typename Tuple, typename Select>
    static uint32_t GetVariant(const Tuple& stages, const Select& select)
    {
        return Collect(stages, select, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    }

private:
    // One slot's key: its stage's, or 0 while the slot is empty.
    template <size_t I, typename Tuple, typename Select>
    static uint32_t GetVariantFromSingleShader(const Tuple& stages, const Select& select)
    {
        return std::get<I>(stages) != nullptr ? std::get<I>(stages)->GetVariant(select) : 0U;
    }
    template <typename Tuple, typename Select, size_t... I>
    static uint32_t Collect(const Tuple& stages, const Select& select, std::index_sequence<I...>)
    {
        return (0U | ... | GetVariantFromSingleShader<I>(stages, select));
    }
};

}  // namespace Core

#endif
