/*
 * Fills the vertex-input part of a pipeline-state descriptor and builds the buffer tables that a
 * draw-call descriptor points at. Application draws merge the program's input list with the vertex
 * attributes, while built-in draws copy prebuilt sets. The two halves meet in the buffer mapping:
 * each 4-bit index stored in the Pso selects a table entry by position, so both entry points must
 * see the same stage mask, built-in flag and driver-buffer bit. That bit is only read here, so it
 * has to be in the Pso before either of them runs.
 */
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"

#include <string.h>

#include <utility>

#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"

namespace {

constexpr uint8_t kOwnIndex = 255;
constexpr uint32_t kTableAlignmentLog2 = 5;
constexpr uint32_t kBinningList = 1;
constexpr uint32_t kSecondBinningList = 2;
constexpr uint32_t kStageList = 4;
constexpr uint32_t kRenderingList = 0;
constexpr uint32_t kTessOrGeometry =
    CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION | CSTATE_STAGE_BIT_GEOMETRY;
constexpr int kNoMemoryBuiltin = 1;
constexpr int kNoMemoryApplication = 3;

// Two indices share a byte, the even one in the low half: I = 5 updates the high half of byte 2
// and keeps index 4. Only four bits of the value survive, so a binding of -1 is stored as 15.
template <uint32_t I>
void SetBuffer(uint8_t* group, uint32_t value)
{
    uint8_t& byte = group[I / 2];
    const uint32_t shift = (I % 2) * 4;
    byte = static_cast<uint8_t>((byte & ~(0xFu << shift)) | (value & 0xFu) << shift);
}

// Four sizes share a byte, each stored minus one: J = 6 with size 3 writes 2 into bits 4-5 of byte
// 1. A size of 0 would wrap and be stored like a 4.
template <uint32_t J>
void SetTargetSize(uint8_t* group, uint32_t value)
{
    uint8_t& byte = group[J / 4];
    const uint32_t shift = (J % 4) * 2;
    byte = static_cast<uint8_t>((byte & ~(0x3u << shift)) | ((value - 1) & 0x3u) << shift);
}

// Buffer setters come first and size setters second, which is why BuildSet adds 16 to an input's
// index to reach its size setter.
template <uint32_t... I>
constexpr std::array<cstate_vib_field_setter, 32> MakeSetters(std::integer_sequence<uint32_t, I...>)
{
    return {{&SetBuffer<I>..., &SetTargetSize<I>...}};
}

// Where a pass's fields lie in the Pso.
struct VibSet {
    gles_block_field<cstate_pso> count;
    // These are byte positions because the setters and memcpy work on whole bytes, so the fields
    // behind them must start on a byte boundary.
    uint32_t mapping_byte;
    uint32_t target_byte;
    uint32_t vibs_byte;
};
constexpr VibSet kBinning = {CSTATE_PSO_NUM_BINNING_VIB, CSTATE_PSO_BINNING_VB_MAPPING_LOW.first / 8,
                             CSTATE_PSO_BINNING_VIB_TARGET_SIZE.first / 8, CSTATE_PSO_BINNING_VIBS_BYTE};
constexpr VibSet kRendering = {CSTATE_PSO_NUM_RENDERING_VIB, CSTATE_PSO_RENDERING_VB_MAPPING_LOW.first / 8,
                               CSTATE_PSO_RENDERING_VIB_TARGET_SIZE.first / 8, CSTATE_PSO_RENDERING_VIBS_BYTE};

cstate_vib* VibAt(cstate_pso* pso, const VibSet& set, uint32_t i)
{
    return reinterpret_cast<cstate_vib*>(pso->bytes + set.vibs_byte + sizeof(cstate_vib) * i);
}

void BuildSet(cstate_pso* pso, const VibSet& set, const cstate_vertex_input_list& list,
              const cstate_vertex_attribute* attributes, bool instancing)
{
    // The clamp keeps i within the 16 descriptor slots and the setter table.
    const uint32_t n = list.count < CSTATE_VERTEX_INPUTS ? list.count : CSTATE_VERTEX_INPUTS;
    // The previous input with a sized format: its offset, binding and size.
    bool have_previous = false;
    uint32_t previous_offset = 0;
    int32_t previous_binding = 0;
    uint32_t previous_size = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const cstate_vertex_input& input = list.inputs[i];
        const uint32_t location = input.location == kOwnIndex ? i : input.location;
        // A location of 16 or more also falls back to the input's own index, which keeps the
        // lookup within 16 attributes.
        const cstate_vertex_attribute& attribute = attributes[location < CSTATE_VERTEX_INPUTS ? location : i];
        cstate_vib* vib = VibAt(pso, set, i);
        *vib = attribute.vib;
        // Cleared because the copied binding may carry the bit. The next input sets it again if it
        // is packed directly behind this one, so the loop has to run in ascending order.
        gles_block_store(*vib, CSTATE_VIB_CONSECUTIVE, 0);
        // Without instancing the per-instance word goes, and the stride in the low twelve bits
        // with it, so every vertex fetches the same element.
        if (!instancing && gles_block_load(*vib, CSTATE_VIB_INSTANCE_WORD) != 0) {
            gles_block_store(*vib, CSTATE_VIB_INSTANCE_WORD, 0);
            gles_block_store(*vib, CSTATE_VIB_LOW_FIELDS, 0);
        }
        const bool integer = input.kind == 1 || input.kind == 2 || input.kind == 3;
        // Kind 1 has its own conversion flag, while kinds 2 and 3 share the other. Conversion
        // replaces just the format bits and leaves offset and stride alone.
        const bool convert = (input.kind == 1 && attribute.convert_kind1 != 0) ||
                             ((input.kind == 2 || input.kind == 3) && attribute.convert_kind23 != 0);
        if (integer && convert) {
            gles_block_store(*vib, CSTATE_VIB_FORMAT, attribute.alternative_format & 0x7F);
        }
        // An input without an element size neither takes part in the packing test nor replaces the
        // remembered input.
        if (attribute.element_size != 0) {
            const uint32_t offset = attribute.offset & 0xFFF;
            // In one binding, offset 0 with size 12 followed by offset 12 marks the earlier input;
            // a following offset of 16 leaves a gap and marks nothing. The >= test keeps the
            // unsigned subtraction from wrapping.
            if (have_previous && i > 0 && offset >= previous_offset && attribute.binding == previous_binding &&
                offset - previous_offset == previous_size) {
                gles_block_store(*VibAt(pso, set, i - 1), CSTATE_VIB_CONSECUTIVE, 1);
            }
            have_previous = true;
            previous_offset = offset;
            previous_binding = attribute.binding;
            previous_size = attribute.element_size;
        }
        // The setters touch entry i alone, so mapping and size entries from n upward keep what the
        // Pso already held.
        cstate_vib_field_setters[i](pso->bytes + set.mapping_byte, static_cast<uint32_t>(attribute.binding));
        cstate_vib_field_setters[16 + i](pso->bytes + set.target_byte, input.target_size);
    }
    gles_block_store(*pso, set.count, n);
}

void CopySet(cstate_pso* pso, const VibSet& set, const cstate_vertex_input_set& prebuilt)
{
    const uint32_t n = prebuilt.count < CSTATE_VERTEX_INPUTS ? prebuilt.count : CSTATE_VERTEX_INPUTS;
    // Zeroing all sixteen indices points every input at table entry 0, which suits the one-entry
    // tables made for built-in draws and the driver's buffer.
    memset(pso->bytes + set.mapping_byte, 0, 8);
    memcpy(VibAt(pso, set, 0), prebuilt.vibs, sizeof(cstate_vib) * n);
    memcpy(pso->bytes + set.target_byte, &prebuilt.target_sizes, sizeof(prebuilt.target_sizes));
    gles_block_store(*pso, set.count, n);
}

uint32_t Low32(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The table is zeroed because PutEntry writes only the first 12 of an entry's 32 bytes. Null means
// the carve failed, and callers must check for it.
cstate_vbsharp* CarveTable(cmem_chunk_list* arena, uint32_t entries)
{
    const uint32_t bytes = entries * sizeof(cstate_vbsharp);
    auto* table = static_cast<cstate_vbsharp*>(cstate_desc_carve(arena, bytes, kTableAlignmentLog2));
    if (table != nullptr) {
        memset(table, 0, bytes);
    }
    return table;
}

void PutEntry(cstate_vbsharp* entry, const cstate_vertex_buffer& buffer)
{
    gles_block_store(*entry, CSTATE_VBSHARP_ADDRESS_LOW, static_cast<uint32_t>(buffer.address));
    gles_block_store(*entry, CSTATE_VBSHARP_ADDRESS_HIGH, static_cast<uint32_t>(buffer.address >> 32));
    gles_block_store(*entry, CSTATE_VBSHARP_SIZE, buffer.size);
}

}  // namespace

const std::array<cstate_vib_field_setter, 32> cstate_vib_field_setters =
    MakeSetters(std::make_integer_sequence<uint32_t, CSTATE_VERTEX_INPUTS>{});

// Reads the binning count and inputs back from the Pso, so that set must be built first. The const
// cast only satisfies VibAt; nothing is written.
uint32_t cstate_vibs_have_instance_word(const cstate_pso* pso)
{
    auto* writable = const_cast<cstate_pso*>(pso);
    const uint32_t n = gles_block_load(*pso, CSTATE_PSO_NUM_BINNING_VIB);
    for (uint32_t i = 0; i < n && i < CSTATE_VERTEX_INPUTS; ++i) {
        if (gles_block_load(*VibAt(writable, kBinning, i), CSTATE_VIB_INSTANCE_WORD) != 0) {
            return 1;
        }
    }
    return 0;
}

void cstate_build_vertex_inputs(cstate_draw_state* state, const cstate_vertex_inputs_draw* draw, cstate_pso* pso)
{
    const cstate_vertex_program& program = *draw->program;
    if (draw->builtin != 0) {
        CopySet(pso, kBinning, program.set_b);
        CopySet(pso, kRendering, program.set_c);
        return;
    }
    const bool staged = (state->stage_mask & kTessOrGeometry) != 0;
    const uint32_t binning_list = staged ? kStageList : (program.second_list != 0 ? kSecondBinningList : kBinningList);
    BuildSet(pso, kBinning, program.lists[binning_list], draw->binning_attributes, draw->instancing != 0);
    // A non-zero value is kept, so the scan runs only while no per-instance input has been
    // recorded.
    if (state->instance_input == 0) {
        state->instance_input = static_cast<uint8_t>(cstate_vibs_have_instance_word(pso));
    }
    if (!staged) {
        BuildSet(pso, kRendering, program.lists[kRenderingList], draw->rendering_attributes, draw->instancing != 0);
    }
    // Runs last so that set A replaces any rendering inputs built from the program's list above.
    if (gles_block_load(*pso, CSTATE_PSO_RENDERING_FROM_DRIVER_BUFFER) != 0) {
        CopySet(pso, kRendering, program.set_a);
    }
}

int cstate_build_vertex_buffer_tables(const cstate_draw_state* state, const cstate_vertex_inputs_draw* draw,
                                      const cstate_vertex_buffers* buffers, const cstate_pso* pso,
                                      cmem_chunk_list* arena, cstate_dcd* dcd)
{
    if (draw->builtin != 0) {
        cstate_vbsharp* table = CarveTable(arena, 1);
        if (table == nullptr) {
            return kNoMemoryBuiltin;
        }
        // One table serves both passes, since the prebuilt sets map every input to entry 0.
        PutEntry(table, buffers->builtin);
        gles_block_store(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR, Low32(table));
        gles_block_store(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR, Low32(table));
        return 0;
    }
    const bool staged = (state->stage_mask & kTessOrGeometry) != 0;
    const cstate_vertex_input_list& list = draw->program->lists[staged ? kStageList : kRenderingList];
    uint32_t pointer = 0;
    // Sized by the bound buffers and not by the inputs, because the stored indices are positions
    // among those buffers.
    const uint32_t count = buffers->count < CSTATE_VERTEX_INPUTS ? buffers->count : CSTATE_VERTEX_INPUTS;
    if (list.count != 0 && count != 0) {
        cstate_vbsharp* table = CarveTable(arena, count);
        if (table == nullptr) {
            return kNoMemoryApplication;
        }
        for (uint32_t i = 0; i < count; ++i) {
            PutEntry(&table[i], buffers->bound[i]);
        }
        pointer = Low32(table);
    }
    gles_block_store(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR, pointer);
    gles_block_store(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR, pointer);
    // Only the rendering pointer is replaced; binning still reads the bound buffers. If this carve
    // fails, the descriptor already holds the pointers stored above.
    if (gles_block_load(*pso, CSTATE_PSO_RENDERING_FROM_DRIVER_BUFFER) != 0) {
        cstate_vbsharp* table = CarveTable(arena, 1);
        if (table == nullptr) {
            return kNoMemoryApplication;
        }
        PutEntry(table, buffers->driver[(state->stage_mask & CSTATE_STAGE_BIT_GEOMETRY) != 0 ? 0 : 1]);
        gles_block_store(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR, Low32(table));
    }
    return 0;
}
