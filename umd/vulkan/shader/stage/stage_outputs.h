// What a stage publishes of its outputs: the interface uniform buffer
// through which emulated stages find the buffers carrying their varyings,
// the transform-feedback built-ins, and the output sizes of the vertex
// stage's binning and rendering passes.
#ifndef UMD_VULKAN_SHADER_STAGE_STAGE_OUTPUTS_H
#define UMD_VULKAN_SHADER_STAGE_STAGE_OUTPUTS_H

#include <cstdint>
#include <utility>

#include "platform/compiler/cmpbe_api.h"
#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/vector.h"
#include "umd/vulkan/common/api_mode.h"
#include "umd/vulkan/common/error_code.h"
#include "umd/vulkan/shader/stage/chunk_records.h"
#include "umd/vulkan/shader/stage/stage_interface.h"
#include "umd/vulkan/shader/stage/stage_uniforms.h"
#include "umd/vulkan/shader/stage/stage_variables.h"

namespace Core {

// Where the interface uniform buffer lives in pipeline memory.
constexpr uint32_t INTERFACE_UBO_ALIGNMENT = 4;
constexpr uint32_t INTERFACE_UBO_USAGE = 3;

// Interface slots and the element count each carries, walked in ascending
// slot order.
using InterfaceSlotCounts = Utils::Vector<std::pair<uint32_t, uint32_t>>;

// Lays out a stage's interface uniform buffer from its uniform symbols and
// allocates it (nothing for an empty one).  2 when pipeline memory runs
// out; `data` then stays null.
template <typename Memory>
ErrorCode AllocateInterfaceUbo(const cmpbe_chunk_SSYM& uniforms, InterfaceUbo& ubo, Memory& memory,
                               ApiModeInfo mode);
// Lays out the buffer without allocating it: the size it needs.
uint32_t LayoutInterfaceUbo(const cmpbe_chunk_SSYM& uniforms, InterfaceUbo& ubo, ApiModeInfo mode);

// The GLES flavour gives internal buffer t the descriptor slot t.
uint32_t ApplyForGlesUsharpIndex(uint32_t type, InternalBufferInfo& buffers);
// Writes each slot's running offset and buffer slot into the output
// tables (`slots` is sorted by slot first); the bytes the slots take.
uint32_t FillOutInterfaceTable(InterfaceSlotCounts& slots, InterfaceUbo* image, const InterfaceAttrInfo& attr,
                               InternalBufferInfo& buffers, uint32_t type);
// Point size shares the position's place in the output tables.
void FillPointOutInterfaceTable(uint32_t pointSlot, uint32_t positionSlot, InterfaceUbo* image,
                                const InterfaceAttrInfo& attr);
// Points each input slot at the previous stage's output of the linked
// variable, or hands an unlinked input room in an internal buffer.
void FillInputInterfaceTable(const InterfaceInfo& inputs, InterfaceUbo* image, ShaderExtraInfo& extra,
                             bool useSecondBuffer);

// Transform-feedback built-ins of a uniform list.
void LoadXfbInfo(const cmpbe_chunk_SSYM& uniforms, XfbInfo& xfb);
void LoadXfbBufferAndStride(const cmpbe_chunk_SYMB& symbol, XfbInfo& xfb);

// The rendering pass's output size and point-size flag into the vertex
// stage descriptor; the aux and cull distances' places into `extra`.
void LoadRvsOutput(const VariableVector& outputs, PayloadEncoder<1, CommandPayloads>& encoder,
                   ShaderExtraInfo& extra, uint32_t presetSize, ApiMode mode, bool secondary);
// The binning pass's output fields; the size of one view's outputs.
uint32_t LoadBvsOutput(const VariableVector& outputs, PayloadEncoder<1, CommandPayloads>& encoder,
                       const ProgramStageInfo& program, uint32_t viewMask);

// ---- implementation ------------------------------------------------------------

template <typename Memory>
ErrorCode AllocateInterfaceUbo(const cmpbe_chunk_SSYM& uniforms, InterfaceUbo& ubo, Memory& memory,
                               ApiModeInfo mode)
{
    const uint32_t size = LayoutInterfaceUbo(uniforms, ubo, mode);
    if (size == 0) {
        return EC_SUCCESS;
    }
    DeviceMemory* block = memory.Alloc(size, INTERFACE_UBO_ALIGNMENT, DEV_MEM_TYPE_INTERNAL, INTERFACE_UBO_USAGE);
    if (block == nullptr || block->GetCpuAddr() == 0) {
        return EC_OUT_OF_HOST_MEMORY;
    }
    // The image is bounded by what was laid out, whatever the block was
    // rounded up to.
    ubo.data = reinterpret_cast<void*>(block->GetCpuAddr());
    ubo.size = size;
    return EC_SUCCESS;
}

}  // namespace Core

#endif
