/*
 * Finds the driver's built-in uniforms in a linked program and fills them from context, texture
 * and image state. gles_builtin_indices_init looks the names up once and keeps their record
 * indices per stage, with -1 for an absent name. The later setters turn a record and slot into an
 * index and end in gles_builtin_store, which drops a store whose index names no usable record.
 * Values from the driver state block take another path: gles_builtin_state_plan prepares store
 * descriptors in advance and gles_builtin_apply_state_block replays them. Init frees those plans,
 * so the plan has to be built after it.
 */
#include "gles/cstate/draw/gles_builtin.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "gles/cstate/program/gles_uniform.h"

namespace {

// A name's position is its slot, so the order has to agree with the GLES_BUILTIN_VERTEX_
// constants. Init reads as many names as GLES_BUILTIN_RECORD_SIZES gives for the record, so that
// size must not exceed the array. The eight xfb buffer and stride names stay together because init
// resolves them as one run.
const char* const kVertexNames[17] = {
    "gl_orvanta_TextureSizesVertex",
    "gl_orvanta_TextureGatherMirrorVertex",
    "gl_orvanta_GlobalIcpBaseAddr",
    "gl_orvanta_IcpStride",
    "gl_orvanta_xfb_buffer0",
    "gl_orvanta_xfb_buffer1",
    "gl_orvanta_xfb_buffer2",
    "gl_orvanta_xfb_buffer3",
    "gl_orvanta_xfb_stride0",
    "gl_orvanta_xfb_stride1",
    "gl_orvanta_xfb_stride2",
    "gl_orvanta_xfb_stride3",
    "gl_orvanta_xfb_VertexCapacity",
    "gl_orvanta_VertexOutAttributeOffsetTable",
    "gl_orvanta_VertexOutUsharpIndexTable",
    "gl_orvanta_VertexOutBlockSize",
    "gl_orvanta_DepthRange",
};
// The texture sizes stand at position 1 here and in the evaluation table, not at 0 as in the other
// stages. Init and gles_builtin_texture_sizes both have that 1 written in, so moving the name
// means changing both.
const char* const kTessControlNames[16] = {
    "gl_orvanta_NumWorkGroupsTessCtrl",     "gl_orvanta_TextureSizesTessCtrl",
    "gl_orvanta_PatchVerticesInTessCtrl",   "gl_orvanta_TextureGatherMirrorTessCtrl",
    "gl_orvanta_GlobalOcpBaseAddr",         "gl_orvanta_OcpStride",
    "gl_orvanta_PatchStride",               "gl_orvanta_PCBaseAddr",
    "gl_orvanta_PCStride",                  "gl_orvanta_TcsInAttributeOffsetTable",
    "gl_orvanta_TcsInUsharpIndexTable",     "gl_orvanta_TcsOutAttributeOffsetTable",
    "gl_orvanta_TcsOutUsharpIndexTable",    "gl_orvanta_TcsInBlockSize",
    "gl_orvanta_TcsOutBlockSize",           "gl_orvanta_PCBlockSize",
};
const char* const kTessEvalNames[13] = {
    "gl_orvanta_NumWorkGroupsTessEval",      "gl_orvanta_TextureSizesTessEval",
    "gl_orvanta_PatchVerticesInTessEval",    "gl_orvanta_TextureGatherMirrorTessEval",
    "gl_orvanta_DPBaseAddr",                 "gl_orvanta_DPStride",
    "gl_orvanta_MaxPatchNum",                "gl_orvanta_TesInAttributeOffsetTable",
    "gl_orvanta_TesInUsharpIndexTable",      "gl_orvanta_TesOutAttributeOffsetTable",
    "gl_orvanta_TesOutUsharpIndexTable",     "gl_orvanta_TesInBlockSize",
    "gl_orvanta_TesOutBlockSize",
};
const char* const kGeometryNames[20] = {
    "gl_orvanta_TextureSizesGeometry",
    "gl_orvanta_GeomInAttributeOffsetTable",
    "gl_orvanta_GeomInUsharpIndexTable",
    "gl_orvanta_GeomInBlockSize",
    "gl_orvanta_GSReciprocalOfInstanceNum",
    "gl_orvanta_GSInputIndexBufferBaseAddr",
    "gl_orvanta_GSPrimitiveStride",
    "gl_orvanta_GSOutputVertexBufferBaseAddr",
    "gl_orvanta_GSOutputIndexBufferBaseAddr",
    "gl_orvanta_GSOutputVertexStride",
    "gl_orvanta_TessellationOn",
    "gl_orvanta_GSLaneIndexStride",
    "gl_orvanta_GSLaneVertexStride",
    "gl_orvanta_GSLaneVertexCounterBufferBaseAddr",
    "gl_orvanta_GSLaneIndexCounterBufferBaseAddr",
    "gl_orvanta_GSRountCount",
    "gl_orvanta_GSScanWorkgroupSize",
    "gl_orvanta_PostBvsVertexCountAddr",
    "gl_orvanta_GSMaxThreadID",
    "gl_orvanta_PrimitiveCountPerInstance",
};
// Besides the lookup at init, this table serves gles_set_builtin_uniform_by_name, which takes a
// name from it by slot when it has no linked state and thus no kept indices.
const char* const kFragmentNames[12] = {
    "gl_orvanta_TextureSizesFragment",        "gl_orvanta_SampleNumMask",   "gl_orvanta_ImageSizesFragment",
    "gl_NumSamples",                          "gl_orvanta_SamplePosition",  "gl_orvanta_SampleBuffers",
    "gl_orvanta_TextureGatherMirrorFragment", "gl_orvanta_bs_start_rt_0",   "gl_orvanta_SamplerPlaneNums",
    "gl_orvanta_SamplerBuffer",               "gl_orvanta_IsLayerActive",   "gl_YUVFormat",
};
const char* const kComputeNames[5] = {
    "gl_orvanta_TextureSizesCompute", "gl_orvanta_ImageSizesCompute", "gl_orvanta_TextureGatherMirrorCompute",
    "gl_orvanta_NumWorkGroups",       "gl_orvanta_LocalInvocationUni",
};
// The record order is compute first, then the graphics stages from vertex to fragment. The loops
// that run from GLES_BUILTIN_VERTEX upwards and the slot list in gles_builtin_texture_sizes depend
// on it.
const char* const* const kNames[GLES_BUILTIN_RECORDS] = {kComputeNames,  kVertexNames,   kTessControlNames,
                                                         kTessEvalNames, kGeometryNames, kFragmentNames};

// The selectors of gles_set_builtin_uniform_by_name, as fragment slots.
const uint32_t kSelectorSlots[11] = {
    GLES_BUILTIN_FRAGMENT_TEXTURE_SIZES, GLES_BUILTIN_FRAGMENT_SAMPLE_MASK,    GLES_BUILTIN_FRAGMENT_IMAGE_SIZES,
    GLES_BUILTIN_FRAGMENT_SAMPLE_POSITION, GLES_BUILTIN_FRAGMENT_SAMPLE_BUFFERS, GLES_BUILTIN_FRAGMENT_SAMPLER_BUFFER,
    GLES_BUILTIN_FRAGMENT_NUM_SAMPLES,   GLES_BUILTIN_FRAGMENT_GATHER_MIRROR, GLES_BUILTIN_FRAGMENT_BS_START_RT0,
    GLES_BUILTIN_FRAGMENT_PLANE_NUMS,    GLES_BUILTIN_FRAGMENT_YUV_FORMAT,
};

// One piece of the driver state block and the uniform record that receives it.
struct StateRow {
    const char* name;
    // Added to the index found for the name, to reach a later element of an array uniform.
    uint32_t element;
    // Size of the value in the block, handed to the store plan as its length.
    uint32_t bytes;
    // Byte position of the value from the start of gles_driver_state_block.
    uint32_t offset;
};
// The viewport transform takes two rows because its two 16-byte elements are separate records: if
// the name is found at index 7, the first row fills record 7 from the field's start and the second
// fills record 8 from 16 bytes further on.
const StateRow kStateRows[9] = {
    {"gl_orvanta_ViewportTransform", 0, 16, offsetof(gles_driver_state_block, viewport_transform)},
    {"gl_orvanta_ViewportTransform", 1, 16, offsetof(gles_driver_state_block, viewport_transform) + 16},
    {"gl_orvanta_rotate", 0, 16, offsetof(gles_driver_state_block, rotation)},
    {"gl_orvanta_rotate_invert", 0, 16, offsetof(gles_driver_state_block, rotation_inverse)},
    {"gl_orvanta_rotate_point_coord", 0, 16, offsetof(gles_driver_state_block, point_rotation)},
    {"gl_orvanta_FragCoordOffset", 0, 8, offsetof(gles_driver_state_block, frag_coord_offset)},
    {"gl_DepthRange.near", 0, 4, offsetof(gles_driver_state_block, depth_near)},
    {"gl_DepthRange.far", 0, 4, offsetof(gles_driver_state_block, depth_far)},
    {"gl_DepthRange.diff", 0, 4, offsetof(gles_driver_state_block, depth_difference)},
};

// The result points into the linked program and lasts no longer than it does. Null comes back for
// a state that has not been linked, and the callers pass that on to functions that test for it.
const cpom_symbol_table* Symbols(const gles_linked_state* state)
{
    return state != nullptr && state->linked != nullptr ? &state->linked->symbols : nullptr;
}

// The indices live inside the state's uniform block, so a state without one has no built-ins to
// set.
gles_builtin_indices* Indices(gles_linked_state* state)
{
    return state != nullptr && state->uniforms != nullptr ? &state->uniforms->builtins : nullptr;
}

int32_t Index(gles_linked_state* state, uint32_t record, uint32_t slot)
{
    return gles_builtin_index(state, record, slot);
}

void StoreAt(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t element, uint32_t length,
             const void* source, uint32_t conversion = 0)
{
    gles_builtin_store_at(state, record, slot, element, length, source, conversion);
}

// A record that a stage holds, for the outside setters.
const cpom_uniform* Record(const cpom_symbol_table* symbols, int32_t index)
{
    if (symbols == nullptr || index < 0 || static_cast<uint32_t>(index) >= symbols->uniforms.record_count) {
        return nullptr;
    }
    const cpom_uniform* record = &symbols->uniforms.records[index];
    return record->stage_mask != 0 ? record : nullptr;
}

}  // namespace

// Gives -1 for a missing state, a record or slot out of range, or a record array that was not
// allocated, the same value a name absent from the program has. Callers need a single test for all
// of these.
int32_t gles_builtin_index(gles_linked_state* state, uint32_t record, uint32_t slot)
{
    gles_builtin_indices* indices = Indices(state);
    if (indices == nullptr || record >= GLES_BUILTIN_RECORDS || indices->records[record] == nullptr ||
        slot >= GLES_BUILTIN_RECORD_SIZES[record]) {
        return -1;
    }
    return indices->records[record][slot];
}

void gles_builtin_store_at(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t element,
                           uint32_t length, const void* source, uint32_t conversion)
{
    const int32_t index = gles_builtin_index(state, record, slot);
    // The test comes before the element is added: with an absent name, -1 plus element 1 would
    // give 0 and overwrite an unrelated record. An index of 0 or more also proves that state is
    // not null, which the use of state->instance needs.
    if (index >= 0) {
        gles_builtin_store(Symbols(state), index + static_cast<int32_t>(element), state->instance, length, source,
                           conversion);
    }
}

int32_t gles_program_symbol_index(const cpom_symbol_table* symbols, const char* name)
{
    int32_t index = -1;
    if (symbols == nullptr || cpom_symbols_find(&symbols->uniforms, name, &index) == nullptr) {
        return -1;
    }
    return index;
}

// Resolves the built-in names of a freshly linked program. The indices come from the symbols of
// linked, while later stores use those of state->linked, so both must describe the same program.
// With no program or no uniform block it returns 0 and leaves everything as it was.
int gles_builtin_indices_init(gles_context* /*context*/, const cpom_linked_program* linked, gles_linked_state* state)
{
    gles_builtin_indices* indices = Indices(state);
    if (linked == nullptr || indices == nullptr) {
        return 0;
    }
    const cpom_symbol_table* symbols = &linked->symbols;
    // Releases the arrays and plans of an earlier link. It also leaves every record pointer null,
    // so a failed allocation below leaves a mix of filled and null arrays that gles_builtin_index
    // and gles_builtin_indices_free can both handle.
    gles_builtin_indices_free(indices);
    indices->bump_map = -1;
    indices->scratch_binding = -1;
    for (uint32_t r = 0; r < GLES_BUILTIN_RECORDS; ++r) {
        indices->records[r] = static_cast<int32_t*>(malloc(sizeof(int32_t) * GLES_BUILTIN_RECORD_SIZES[r]));
        if (indices->records[r] == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // Every slot starts as absent, since the branches below resolve just the records of the
        // program's own kind and the rest must read as -1.
        for (uint32_t i = 0; i < GLES_BUILTIN_RECORD_SIZES[r]; ++i) {
            indices->records[r][i] = -1;
        }
    }
    const auto resolve = [&](uint32_t record, uint32_t first, uint32_t count) {
        for (uint32_t i = first; i < first + count; ++i) {
            indices->records[record][i] = gles_program_symbol_index(symbols, kNames[record][i]);
        }
    };
    // A compute program gets the compute record alone; its graphics slots and bump_map stay -1, so
    // graphics setters called on it store nothing.
    if ((linked->stage_mask & (1u << CPOM_STAGE_COMPUTE)) != 0) {
        resolve(GLES_BUILTIN_COMPUTE, 0, GLES_BUILTIN_RECORD_SIZES[GLES_BUILTIN_COMPUTE]);
    } else {
        resolve(GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_XFB_BUFFER0, 8);
        for (uint32_t r : {GLES_BUILTIN_VERTEX, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_TESS_CONTROL,
                           GLES_BUILTIN_TESS_EVAL, GLES_BUILTIN_GEOMETRY}) {
            resolve(r, 0, GLES_BUILTIN_RECORD_SIZES[r]);
        }
        indices->bump_map = gles_program_symbol_index(symbols, "gl_orvanta_BumpMapEn");
    }
    for (uint32_t r = GLES_BUILTIN_VERTEX; r < GLES_BUILTIN_RECORDS; ++r) {
        // Position of the texture sizes name in the record's table: 1 for the two tessellation
        // stages, 0 for vertex, geometry and fragment.
        const uint32_t slot = r == GLES_BUILTIN_TESS_CONTROL || r == GLES_BUILTIN_TESS_EVAL ? 1 : 0;
        indices->texture_sizes = indices->texture_sizes || indices->records[r][slot] >= 0;
    }
    indices->texture_sizes = indices->texture_sizes || indices->records[GLES_BUILTIN_COMPUTE][0] >= 0;
    // Lets gles_builtin_image_sizes return at once for programs that declare neither image size
    // array.
    indices->image_sizes = indices->records[GLES_BUILTIN_COMPUTE][GLES_BUILTIN_COMPUTE_IMAGE_SIZES] >= 0 ||
                           indices->records[GLES_BUILTIN_FRAGMENT][GLES_BUILTIN_FRAGMENT_IMAGE_SIZES] >= 0;
    int32_t block = -1;
    if (cpom_symbols_find_exact(&symbols->uniform_blocks, "gl_orvanta_non_rmu_buffer", &block) != nullptr &&
        block >= 0) {
        // The binding stays -1 unless the block exists and its binding can be read, and
        // scratch_block is set from that result.
        int32_t binding = -1;
        if (cpom_resources_element_binding(&symbols->uniform_blocks, static_cast<uint32_t>(block), &binding) != 0) {
            indices->scratch_binding = binding;
        }
    }
    indices->scratch_block = indices->scratch_binding >= 0 ? 1 : 0;
    return 0;
}

// Frees what the structure owns but not the structure itself. The pointers are cleared, so a
// second call does nothing and init can start with one.
void gles_builtin_indices_free(gles_builtin_indices* indices)
{
    // The loop variable is a reference to the pointer, so that clearing it changes the structure
    // and not a copy.
    for (int32_t*& record : indices->records) {
        free(record);
        record = nullptr;
    }
    free(indices->plans);
    indices->plans = nullptr;
    indices->plan_count = 0;
}

// Stores the fixed values 1, 1024, 0 and 0. The name is looked up on each call because no index is
// kept for it, and a program without it is left unchanged.
void gles_builtin_set_point_size_params(const cpom_linked_program* linked, gles_linked_state* state)
{
    if (linked == nullptr || state == nullptr) {
        return;
    }
    const float parameters[4] = {1.0f, 1024.0f, 0.0f, 0.0f};
    gles_builtin_store(&linked->symbols, gles_program_symbol_index(&linked->symbols, "gl_orvanta_PointSizeParameters"),
                       state->instance, sizeof(parameters), parameters);
}

// Prepares the stores of the state block in two passes over kStateRows: the first adds up the
// stage counts to size the arrays, the second fills them. The descriptors are built for the
// instance the state has at this moment, so a new instance needs a new plan.
int gles_builtin_state_plan(gles_context* /*context*/, const cpom_symbol_table* symbols, gles_linked_state* state)
{
    gles_builtin_indices* indices = Indices(state);
    if (indices == nullptr || symbols == nullptr) {
        return 0;
    }
    // The old plan goes first, so that both the early return and the out-of-memory return leave a
    // plan count of 0, and applying the block then does nothing.
    free(indices->plans);
    indices->plans = nullptr;
    indices->plan_count = 0;
    // Finds the record for a row. A missing name gives null before the element is added, for
    // otherwise -1 plus 1 would select record 0.
    const auto record = [&](const StateRow& row) -> const cpom_uniform* {
        const int32_t index = gles_program_symbol_index(symbols, row.name);
        return index < 0 ? nullptr : Record(symbols, index + static_cast<int32_t>(row.element));
    };
    uint32_t total = 0;
    for (const StateRow& row : kStateRows) {
        const cpom_uniform* uniform = record(row);
        total += uniform != nullptr ? cpom_uniform_stage_count(uniform) : 0;
    }
    // None of the names is in use, which is not an error: the plan stays empty.
    if (total == 0) {
        return 0;
    }
    auto* plans = static_cast<gles_builtin_plan*>(calloc(total, sizeof(gles_builtin_plan)));
    auto* stores = static_cast<cpom_store_descriptor*>(calloc(total, sizeof(cpom_store_descriptor)));
    if (plans == nullptr || stores == nullptr) {
        free(plans);
        free(stores);
        return GLES_STATUS_NO_MEMORY;
    }
    uint32_t n = 0;
    for (const StateRow& row : kStateRows) {
        const cpom_uniform* uniform = record(row);
        // Skips a row whose stage count would run past the arrays sized in the first pass.
        if (uniform == nullptr || n + cpom_uniform_stage_count(uniform) > total) {
            continue;
        }
        // The number of descriptors actually made moves n on, so the entries lie without gaps and
        // plan_count can end up below total.
        const uint32_t made = cpom_uniform_store_plan(stores + n, state->instance, uniform, row.bytes, 0, row.bytes);
        for (uint32_t i = n; i < n + made; ++i) {
            plans[i].store = stores[i];
            plans[i].source_offset = row.offset;
        }
        n += made;
    }
    // The descriptors have been copied into the plans, so this temporary array is no longer
    // needed.
    free(stores);
    indices->plans = plans;
    indices->plan_count = n;
    return 0;
}

// The common end of the single-value setters. An index without a usable record, or a missing
// instance, makes the call do nothing, which is how built-ins the program does not use are passed
// over.
void gles_builtin_store(const cpom_symbol_table* symbols, int32_t index, cpom_program_instance* instance,
                        uint32_t length, const void* source, uint32_t conversion)
{
    const cpom_uniform* record = Record(symbols, index);
    if (record != nullptr && instance != nullptr) {
        cpom_uniform_store(instance, record, conversion, length, source);
    }
}

// Replays the prepared plan against a state block, with no name lookup. Each entry reads from the
// block at its own offset and writes through the converter chosen when the plan was built.
void gles_builtin_apply_state_block(const gles_driver_state_block* block, gles_linked_state* state)
{
    gles_builtin_indices* indices = Indices(state);
    if (indices == nullptr || block == nullptr) {
        return;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(block);
    for (uint32_t i = 0; i < indices->plan_count; ++i) {
        const cpom_store_descriptor& d = indices->plans[i].store;
        if (d.destination == nullptr || d.converter == nullptr) {
            continue;
        }
        uint8_t* destination = d.destination;
        const uint8_t* source = base + indices->plans[i].source_offset;
        // The destination moves on by the stride but the source does not, so every element of an
        // entry receives the same value from the block.
        for (uint32_t e = 0; e < d.element_count; ++e) {
            d.converter(destination, source, d.unit_count);
            destination += d.element_stride;
        }
        // Counted once per entry, after all its elements are written.
        if (d.change_counter != nullptr) {
            ++*d.change_counter;
        }
    }
}

void gles_builtin_set_depth_range(const gles_driver_state_block* block, gles_linked_state* state)
{
    if (block == nullptr) {
        return;
    }
    // The uniform receives a flag and not the range itself: 1 when near is exactly 0 and far
    // exactly 1, otherwise 0. A range of 0 to 0.5 gives 0.
    const uint32_t exact = block->depth_near == 0.0f && block->depth_far == 1.0f ? 1u : 0u;
    StoreAt(state, GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_DEPTH_RANGE, 0, 4, &exact);
}

// Derives the fragment sample values from the framebuffer's sample count. A count of 4 gives
// samples 4, sample_buffers 4, mask 0xF and four positions copied as x, y pairs. A count of 0 is
// treated as one sample, with mask 1, while sample_buffers keeps the 0. sample_positions must hold
// two floats for each position copied.
void gles_builtin_sample_values(uint32_t framebuffer_samples, const float* sample_positions,
                                gles_sample_builtins* out)
{
    *out = {};
    const uint32_t a = framebuffer_samples;
    const uint32_t n = a > 1 ? a : 1;
    out->samples = n;
    out->sample_buffers = a;
    out->mask = static_cast<uint16_t>((1u << (n & 31)) - 1);
    // Without multisampling, or without positions, four entries are set to the pixel centre, so
    // that the first four array elements do not keep positions from an earlier framebuffer.
    if (a == 0 || sample_positions == nullptr) {
        out->position_count = 4;
        for (uint32_t i = 0; i < 4; ++i) {
            out->positions[i][0] = 0.5f;
            out->positions[i][1] = 0.5f;
        }
        return;
    }
    // Limited to 32, the number of positions that gles_builtin_fragment_samples has room for.
    out->position_count = n < 32 ? n : 32;
    for (uint32_t i = 0; i < out->position_count; ++i) {
        out->positions[i][0] = sample_positions[2 * i];
        out->positions[i][1] = sample_positions[2 * i + 1];
    }
}

void gles_builtin_fragment_samples(gles_context* context, gles_linked_state* state)
{
    const uint32_t a = gles_framebuffer_samples(context);
    float positions[32][2] = {};
    const uint32_t n = a < 32 ? a : 32;
    for (uint32_t i = 0; i < n; ++i) {
        gles_get_multisamplefv(context, GL_SAMPLE_POSITION, i, positions[i]);
    }
    gles_sample_builtins values;
    // A count of 0 passes null in place of the zeroed array, which selects the pixel centre
    // positions.
    gles_builtin_sample_values(a, a != 0 ? &positions[0][0] : nullptr, &values);
    StoreAt(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_NUM_SAMPLES, 0, 4, &values.samples);
    for (uint32_t i = 0; i < values.position_count; ++i) {
        // Each position is its own record, reached by adding i to the index of the array.
        StoreAt(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_SAMPLE_POSITION, i, 8, values.positions[i]);
    }
    // This store asks for a conversion because the value is a sample count, while the uniform
    // takes a 16-bit boolean.
    StoreAt(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_SAMPLE_BUFFERS, 0, 4, &values.sample_buffers,
            CPOM_CONVERT_BOOL16_FROM_INT);
    const uint32_t mask = values.mask;
    StoreAt(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_SAMPLE_MASK, 0, 2, &mask);
}

// Gives the size of a texture's base level, each dimension less one. A 256 by 128 array texture
// with 6 layers gives 255, 127, 5, 0. Zeros are returned for a missing texture or an empty base
// level, and a 1 by 1 texture gives the same zeros. The last word is always 0.
void gles_texture_size_record(gles_texture* texture, uint32_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (texture == nullptr || texture->base_level < 0) {
        return;
    }
    const auto level = static_cast<uint32_t>(texture->base_level);
    const gles_image* image = gles_texture_level_image(texture, level, 0, 0);
    if (image == nullptr || image->size[0] == 0 || image->size[1] == 0) {
        return;
    }
    out[0] = image->size[0] - 1;
    out[1] = image->size[1] - 1;
    switch (gles_texture_kind(texture)) {
    case GLES_TEXTURE_KIND_3D: {
        const gles_texture_image* at = gles_texture_image_at(
            texture, gles_texture_grid_index(level, 0, 0, texture->layers, texture->faces));
        // A depth of 0 has to stay 0, since taking one from it would wrap to the largest unsigned
        // value. The layer count below is guarded in the same way.
        out[2] = at != nullptr && at->depth != 0 ? at->depth - 1u : 0u;
        break;
    }
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_2D_MULTISAMPLE_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        out[2] = texture->layers != 0 ? texture->layers - 1u : 0u;
        break;
    default:
        break;
    }
}

// Writes the size of the texture bound to each sampler into the array of every stage that uses it.
// The texture is looked up at the time of the call, so this has to run again after a binding, a
// sampler's unit or a base level changes.
void gles_builtin_texture_sizes(gles_context* context, gles_linked_state* state)
{
    gles_builtin_indices* indices = Indices(state);
    if (indices == nullptr || indices->texture_sizes == 0 || state->uniforms == nullptr) {
        return;
    }
    // The texture-size array of each record, by stage.
    constexpr uint32_t kSlots[GLES_BUILTIN_RECORDS] = {
        GLES_BUILTIN_COMPUTE_TEXTURE_SIZES, GLES_BUILTIN_VERTEX_TEXTURE_SIZES, 1, 1, 0,
        GLES_BUILTIN_FRAGMENT_TEXTURE_SIZES};
    int32_t base[GLES_BUILTIN_RECORDS];
    bool any = false;
    for (uint32_t r = 0; r < GLES_BUILTIN_RECORDS; ++r) {
        base[r] = Index(state, r, kSlots[r]);
        any = any || base[r] >= 0;
    }
    if (!any) {
        return;
    }
    const gles_uniform_state* u = state->uniforms;
    for (uint32_t i = 0; i < u->sampler_count; ++i) {
        const gles_sampler_entry& e = u->samplers[i];
        // The kind and the unit index the binding table, so an entry without a unit or with either
        // value out of range is skipped.
        if (e.unit == nullptr || e.kind < 0 || static_cast<uint32_t>(e.kind) >= GLES_TEXTURE_TARGETS ||
            *e.unit >= GLES_TEXTURE_UNITS_MAX) {
            continue;
        }
        uint32_t size[4];
        gles_texture_size_record(context->textures.bindings[e.kind][*e.unit], size);
        // A compute program has only the compute array; the graphics
        // records come in stage order with the fragment one last.
        const uint32_t first = base[GLES_BUILTIN_COMPUTE] >= 0 ? GLES_BUILTIN_COMPUTE : GLES_BUILTIN_VERTEX;
        const uint32_t last = base[GLES_BUILTIN_COMPUTE] >= 0 ? GLES_BUILTIN_COMPUTE : GLES_BUILTIN_FRAGMENT;
        for (uint32_t r = first; r <= last; ++r) {
            // stage_slots uses the same record numbering as base. If a stage's array begins at
            // index 12 and the sampler has slot 3 there, record 15 is written; a negative slot
            // means there is nothing to write for that stage.
            if (base[r] >= 0 && e.stage_slots[r] >= 0) {
                gles_builtin_store(Symbols(state), base[r] + e.stage_slots[r], state->instance, 16, size);
            }
        }
    }
}

// Like gles_texture_size_record, but for a chosen level and with a third size only for a layered
// binding. A level outside the texture gives zeros.
void gles_image_size_record(gles_texture* texture, int32_t level, uint8_t layered, uint32_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (texture == nullptr || level < 0 || level >= texture->levels) {
        return;
    }
    const auto at = static_cast<uint32_t>(level);
    const gles_image* image = gles_texture_level_image(texture, at, 0, 0);
    if (image == nullptr || image->size[0] == 0 || image->size[1] == 0) {
        return;
    }
    out[0] = image->size[0] - 1;
    out[1] = image->size[1] - 1;
    if (layered == 0) {
        return;
    }
    uint32_t third = 0;
    switch (gles_texture_kind(texture)) {
    case GLES_TEXTURE_KIND_3D: {
        const gles_texture_image* level_image =
            gles_texture_image_at(texture, gles_texture_grid_index(at, 0, 0, texture->layers, texture->faces));
        third = level_image != nullptr ? level_image->depth : 0;
        break;
    }
    case GLES_TEXTURE_KIND_2D:
    case GLES_TEXTURE_KIND_CUBE_MAP:
        // A layered cube map counts its faces as layers: 1 layer of 6 faces gives a third size of
        // 6, stored as 5.
        third = uint32_t(texture->layers) * texture->faces;
        break;
    case GLES_TEXTURE_KIND_2D_ARRAY:
    case GLES_TEXTURE_KIND_CUBE_MAP_ARRAY:
        third = texture->layers;
        break;
    default:
        break;
    }
    out[2] = third != 0 ? third - 1 : 0;
}

void gles_builtin_image_sizes(gles_context* context, gles_linked_state* state)
{
    gles_builtin_indices* indices = Indices(state);
    const cpom_symbol_table* symbols = Symbols(state);
    if (indices == nullptr || indices->image_sizes == 0 || symbols == nullptr) {
        return;
    }
    // One array is filled: that of the compute stage if the program has it, otherwise that of the
    // fragment stage.
    int32_t base = Index(state, GLES_BUILTIN_COMPUTE, GLES_BUILTIN_COMPUTE_IMAGE_SIZES);
    if (base < 0) {
        base = Index(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_IMAGE_SIZES);
    }
    if (base < 0) {
        return;
    }
    for (uint32_t i = 0; i < symbols->images.record_count; ++i) {
        int32_t unit = 0;
        // An image without a readable binding, or with a negative one, has no image unit to take a
        // size from.
        if (cpom_resources_element_binding(&symbols->images, i, &unit) == 0 || unit < 0) {
            continue;
        }
        const auto u = static_cast<uint32_t>(unit);
        uint32_t size[4];
        gles_image_size_record(gles_image_unit_get_texture(context, u), gles_image_unit_get_level(context, u),
                               gles_image_unit_get_layered(context, u), size);
        // The array is indexed by image unit and not by the image's place in the symbol table: an
        // image bound to unit 3 writes element 3. Texture sizes differ here, as they go by the
        // sampler's slot in each stage.
        gles_builtin_store(symbols, base + unit, state->instance, sizeof(size), size);
    }
}

void gles_builtin_work_groups(gles_linked_state* state, const uint32_t counts[3])
{
    // The 12 bytes are the three 32-bit counts, so counts must point to three values.
    StoreAt(state, GLES_BUILTIN_COMPUTE, GLES_BUILTIN_COMPUTE_NUM_WORK_GROUPS, 0, 12, counts);
}

// Packs x, x * y and the bit patterns of their reciprocals. For 8 by 4 the words are 8, 32,
// 0x3E000001 and 0x3D000001.
void gles_builtin_local_invocation_words(uint32_t x, uint32_t y, uint32_t out[4])
{
    const uint32_t xy = x * y;
    // The quotients in single precision; a zero size divides into infinity.
    const float inverse_x = 1.0f / static_cast<float>(x);
    const float inverse_xy = 1.0f / static_cast<float>(xy);
    uint32_t bits_x = 0;
    uint32_t bits_xy = 0;
    // Copying the bytes gives the float's bit pattern, where a cast would convert the number
    // instead.
    memcpy(&bits_x, &inverse_x, 4);
    memcpy(&bits_xy, &inverse_xy, 4);
    out[0] = x;
    out[1] = xy;
    // Adding 1 to the bits of a positive finite float gives the next larger one, so the stored
    // reciprocal lies just above the true quotient, never below it through rounding.
    out[2] = bits_x + 1;
    out[3] = bits_xy + 1;
}

void gles_builtin_local_invocation(gles_linked_state* state)
{
    if (state == nullptr || state->linked == nullptr) {
        return;
    }
    const cpom_linked_program* linked = state->linked;
    // A program that declares no local size passes zeros. The third dimension is not needed for
    // any of the words.
    const uint32_t x = linked->local_size_present != 0 ? linked->local_size[0] : 0;
    const uint32_t y = linked->local_size_present != 0 ? linked->local_size[1] : 0;
    uint32_t words[4];
    gles_builtin_local_invocation_words(x, y, words);
    StoreAt(state, GLES_BUILTIN_COMPUTE, GLES_BUILTIN_COMPUTE_LOCAL_INVOCATION, 0, 16, words);
}

namespace {

void SetOne(gles_linked_state* state, int32_t index, uint32_t value)
{
    // Tested here because state->instance is read below. The callers may pass a null state, for
    // which their index lookup has already given -1.
    if (state == nullptr || Indices(state) == nullptr) {
        return;
    }
    gles_builtin_store(Symbols(state), index, state->instance, 4, &value);
}

}  // namespace

void gles_set_builtin_uniform_a(gles_linked_state* state, uint32_t value)
{
    SetOne(state, Index(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_PLANE_NUMS), value);
}

void gles_set_builtin_uniform_b(gles_linked_state* state, uint32_t value)
{
    SetOne(state, Index(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_YUV_FORMAT), value);
}

void gles_set_builtin_uniform_c(gles_linked_state* state, uint32_t value)
{
    gles_builtin_indices* indices = Indices(state);
    // bump_map is kept outside the per-stage records, so the index is read directly and needs its
    // own test for a missing block.
    SetOne(state, indices != nullptr ? indices->bump_map : -1, value);
}

// Sets a fragment built-in chosen by selector, 0 to 10. With a state, the index kept at init is
// used and pipeline_instance is ignored. Without one, the name is looked up in the program of the
// pipeline instance and the value is stored there. The caller must supply length bytes in the form
// the uniform expects, as no conversion is requested.
void gles_set_builtin_uniform_by_name(gles_linked_state* state, cpom_program_instance* pipeline_instance,
                                      uint32_t selector, const void* source, uint32_t length)
{
    if (selector >= 11) {
        return;
    }
    if (state != nullptr) {
        const int32_t index = Index(state, GLES_BUILTIN_FRAGMENT, kSelectorSlots[selector]);
        gles_builtin_store(Symbols(state), index, state->instance, length, source);
        return;
    }
    if (pipeline_instance == nullptr || pipeline_instance->program == nullptr) {
        return;
    }
    const cpom_symbol_table* symbols = &pipeline_instance->program->symbols;
    const int32_t index = gles_program_symbol_index(symbols, kFragmentNames[kSelectorSlots[selector]]);
    gles_builtin_store(symbols, index, pipeline_instance, length, source);
}
