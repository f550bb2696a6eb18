/*
 * Gets a blend shader's bytes from the cache or the generator and places them in pipeline
 * instruction memory, one record per colour output. LoadOrCompileShaders supplies the bytes,
 * LoadBlendShaderInternal parses them and passes the tree to InitSingleShader, and the caller then
 * ends its hold with ReleaseBlendShaderBinary. The holder keeps each output's register need and
 * entry offset, which GetTotalSize and FillPcOffsets read later. Init prepares the allocator that
 * the loads draw on, and ClearShaderInfo empties the records before a new set is loaded.
 */
#include "umd/vulkan/pipeline/blend_shader.h"

#include <algorithm>

#include "umd/utils/config/mdc_switches.h"
#include "umd/utils/core/bits.h"
#include "umd/utils/secure/securec.h"
#include "umd/vulkan/common/simple_allocator.h"
#include "umd/vulkan/shader/cache/pipeline_cache.h"
#include "umd/vulkan/shader/cache/cache_key.h"
#include "umd/vulkan/shader/stage/instruction_buffer.h"
#include "umd/vulkan/shader/compile/shader_loader.h"

namespace Core {

BlendShader::BlendShader(const HostMemAllocator& host, const DevMemAllocator* devMem) : m_allocator(host, devMem)
{
    std::fill(std::begin(m_entryOffsets), std::end(m_entryOffsets), BLEND_SHADER_NO_ENTRY);
}

ErrorCode BlendShader::Init()
{
    if (m_allocator.Init() != EC_SUCCESS) {
        return EC_FAILURE;
    }
    std::fill(std::begin(m_entryOffsets), std::end(m_entryOffsets), BLEND_SHADER_NO_ENTRY);
    return EC_SUCCESS;
}

void BlendShader::ClearShaderInfo()
{
    for (ShaderRecord& record : m_shaders) {
        record = {};
    }
    std::fill(std::begin(m_entryOffsets), std::end(m_entryOffsets), BLEND_SHADER_NO_ENTRY);
}

ErrorCode BlendShader::InitSingleShader(const cmpbe_chunk_DBS2* tree, int output, const FragmentShader::Info& fsInfo,
                                        int ordinal)
{
    // Extraction comes first because CalcOffsetArray takes the size and code pointer from the
    // record filled here.
    const ErrorCode result = ExtractBlendShaderInfo(tree, output);
    if (result != EC_SUCCESS) {
        return result;
    }
    return CalcOffsetArray(output, fsInfo, ordinal);
}

ErrorCode BlendShader::ExtractBlendShaderInfo(const cmpbe_chunk_DBS2* tree, int output)
{
    if (tree == nullptr || tree->blend == nullptr || output < 0 || output >= int(BLEND_SHADER_OUTPUTS)) {
        return EC_FAILURE;
    }
    const cmpbe_chunk_EBIN& ebin = tree->blend->ebin;
    ShaderRecord& record = m_shaders[output];
    record.registers = ebin.total_size;
    record.size = ebin.code_size;
    record.code = ebin.code;
    m_halfRate = (ebin.flags & BLEND_SHADER_HALF_RATE_FLAG) != 0;
    return EC_SUCCESS;
}

ErrorCode BlendShader::CalcOffsetArray(int output, const FragmentShader::Info& fsInfo, int ordinal)
{
    if (output < 0 || output >= int(BLEND_SHADER_OUTPUTS)) {
        return EC_FAILURE;
    }
    ShaderRecord& record = m_shaders[output];
    const auto size = static_cast<unsigned int>(record.size);
    ErrorCode error = EC_OUT_OF_DEVICE_MEMORY;
    // A missing binary, or one whose size does not fit 32 bits, skips the allocation and yields 0;
    // the caller then gets the starting value of error.
    const uint64_t address =
        record.code != nullptr && record.size <= UINT32_MAX
            ? CreateInstBuffer(m_allocator, size, record.code, size, BLEND_SHADER_ALIGNMENT, error)
            : 0;
    // Dropped on success and failure alike, since the bytes belong to the load in progress.
    // Placing the same output again needs a new extraction first.
    record.code = nullptr;
    if (address == 0) {
        return error;
    }
    // The site is that of the ordinal-th blend call in the fragment shader. The unsigned
    // subtraction below may wrap: a shader 256 bytes before its site gives 2^64 - 256, divided by
    // 8 that is 2^61 - 32, and its low 32 bits read as -32.
    const uint64_t site = fsInfo.blendCodeBuffer + fsInfo.blendCallOffset + fsInfo.blendCallStride * uint64_t(ordinal);
    // Program-counter offsets count 8-byte instructions and may be negative.
    m_entryOffsets[output] = static_cast<int32_t>(static_cast<uint32_t>((address - site) / 8));
    return EC_SUCCESS;
}

uint32_t BlendShader::GetTotalSize() const
{
    uint32_t most = 0;
    for (const ShaderRecord& record : m_shaders) {
        most = std::max(most, record.registers);
    }
    // The budget follows the largest shader and not the sum, rounded up: a need of 10 gives 3
    // normally and 5 at half rate.
    const uint32_t size = Utils::DivCeil(most, m_halfRate ? 2 : 4);
    return std::max(size, 1U);
}

ErrorCode BlendShader::FillPcOffsets(int* dst, unsigned char count) const
{
    if (dst == nullptr || memcpy_s(dst, count * sizeof(int), m_entryOffsets, sizeof(m_entryOffsets)) != 0) {
        return EC_RESERVED_4;
    }
    return EC_SUCCESS;
}

// Handles both kinds of binary, and a second call does nothing because the pointers are cleared as
// they are given up.
void ReleaseBlendShaderBinary(BlendShaderBinary& binary)
{
    // The generator allocates with the C library's malloc.
    free(binary.code);
    binary.code = nullptr;
    if (binary.heldIn != nullptr) {
        binary.heldIn->Release(binary.held);
        binary.heldIn = nullptr;
        binary.held = nullptr;
    }
}

namespace CompilerInternal {
namespace {

void* AllocateForGenerator(uint32_t size)
{
    return malloc(size);
}

void ReleaseForGenerator(void* block)
{
    free(block);
}

}  // namespace

const void* LoadOrCompileShaders(const blend_shader_state& state, BlendShaderBinary& binary, BlendShaderCache* cache)
{
    if (Rirar::MdcIsSwitchOn(Rirar::kSwitchDisableBlendShaderCache)) {
        // Without the pointer both the lookup and the later store are skipped, so the generator
        // runs on each call.
        cache = nullptr;
    }
    char key[PIPELINE_CACHE_KEY_SIZE] = {};
    if (cache != nullptr) {
        ComputeBlendKey(key, state);
        ShaderSlots slots = {};
        if (cache->Load(key, slots, cache->GetLruDlist()) == EC_SUCCESS) {
            binary.size = static_cast<uint32_t>(slots[SHADER_KIND_BLEND].size);
            // Left null so that ReleaseBlendShaderBinary ends the hold on the cache and does not
            // free the cache's bytes.
            binary.code = nullptr;
            binary.heldIn = cache;
            binary.held = slots[SHADER_KIND_BLEND].data;
            return slots[SHADER_KIND_BLEND].data;
        }
    }
    uint32_t size = 0;
    void* code = cmpbe_blend_shadergen_generate_shader(&state, &size, 0, AllocateForGenerator, ReleaseForGenerator);
    if (code == nullptr) {
        return nullptr;
    }
    binary.size = size;
    binary.code = code;
    if (cache != nullptr) {
        ShaderSlots slots = {};
        slots[SHADER_KIND_BLEND] = {size, code, SHADER_BINARY_COMPILED, {}};
        // A store that fails leaves the shader usable, only uncached.
        (void)cache->Store(key, slots, BlendShaderCache::RemoveExtraDataInBlendCache, cache->GetLruDlist());
    }
    return code;
}

}  // namespace CompilerInternal

namespace ShaderLoader {

ErrorCode LoadBlendShaderInternal(const void* data, unsigned int size, BlendShader* holder, unsigned char output,
                                  const FragmentShader::Info& fsInfo, unsigned int ordinal)
{
    if (holder == nullptr) {
        return EC_FAILURE;
    }
    const HostMemAllocator allocator;
    // The arena lives only for this call, so InitSingleShader has to copy the instructions before
    // it returns.
    SimpleAllocator arena(allocator);
    const cmpbe_chunk_DBS2* tree = Deserialize(data, size, arena);
    if (tree == nullptr) {
        return EC_FAILURE;
    }
    return holder->InitSingleShader(tree, output, fsInfo, static_cast<int>(ordinal));
}

}  // namespace ShaderLoader

}  // namespace Core
