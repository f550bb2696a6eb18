// The driver's built-in uniforms a draw refreshes after its vertex streams
// are set up: the scratch uniform buffer, the tessellation and geometry
// emulation's record sizes, tables and frame buffers, and the
// transform-feedback buffers; and the frame memory that emulation uses.
#include <string.h>

#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cpom/cpom_program.h"
#include "gles/cpom/cpom_shader.h"
#include "gles/cpom/symbols/cpom_uniform.h"
#include "gles/cpom/varying/cpom_varying_tables.h"
#include "gles/cpom/link/cpom_xfb.h"
#include "gles/cstate/objects/gles_buffer.h"
#include "gles/cstate/draw/gles_builtin.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/program/gles_uniform.h"
#include "gles/cstate/objects/gles_vertex_array.h"

namespace {

// RoundDown masks with kPage - 1, so this must stay a power of two. The sizing functions round up
// by adding kPage - 1 before the mask.
constexpr uint64_t kPage = 4096;
// Frame memory blocks are used from this offset on.
constexpr uint64_t kBlockUseOffset = 256;
// The two kind values are handed to cframe_alloc_frame_memory through FrameBlock; the tessellation
// buffers use the first and the geometry buffers, lane counters included, use the second.
constexpr uint32_t kFrameMemoryTessellation = 1;
constexpr uint32_t kFrameMemoryGeometry = 0;
// One scratch block serves a whole draw. The size is used twice, for the pool allocation and for
// the length recorded in the uniform binding, so both must come from here.
constexpr uint32_t kScratchBytes = 128;
constexpr uint32_t kScratchAlignment = 16;
constexpr uint32_t kMaxPatches = 4096;
// Multiplied by the patch count, this gives both the primitive count reported for the geometry
// stage and the size of the evaluation buffer that feeds it, so the two cannot drift apart.
constexpr uint64_t kEvaluatedPerPatch = 0x6000;
constexpr uint64_t kRasterisedPerPatch = 0x78000;
constexpr uint32_t kScanWorkgroupSize = 256;

// Slots of the emulation built-ins in their records.
enum : uint32_t {
    // These are positions within a record, and each must stay below that record's entry in
    // GLES_BUILTIN_RECORD_SIZES: the highest used here are 15 of 17 for vertex, 15 of 16 for
    // control, 12 of 13 for evaluation and 19 of 20 for geometry. The same number means different
    // things in different records, so a slot must be paired with its own record.
    kVertexIcpStride = 3,
    kVertexOutOffsets = 13,
    kVertexOutKinds = 14,
    kVertexOutBlockSize = 15,
    kControlPatchVertices = 2,
    kControlOcpStride = 5,
    kControlPatchStride = 6,
    kControlPcStride = 8,
    kControlInOffsets = 9,
    kControlInKinds = 10,
    kControlOutOffsets = 11,
    kControlOutKinds = 12,
    kControlInBlockSize = 13,
    kControlOutBlockSize = 14,
    kControlPcBlockSize = 15,
    kEvalPatchVertices = 2,
    kEvalDpStride = 5,
    kEvalMaxPatches = 6,
    kEvalInOffsets = 7,
    kEvalInKinds = 8,
    kEvalOutOffsets = 9,
    kEvalOutKinds = 10,
    kEvalInBlockSize = 11,
    kEvalOutBlockSize = 12,
    kGeometryInOffsets = 1,
    kGeometryInKinds = 2,
    kGeometryInBlockSize = 3,
    kGeometryReciprocal = 4,
    kGeometryInputIndexAddress = 5,
    kGeometryPrimitiveStride = 6,
    kGeometryOutputVertexAddress = 7,
    kGeometryOutputIndexAddress = 8,
    kGeometryOutputVertexStride = 9,
    kGeometryTessellationOn = 10,
    kGeometryLaneIndexStride = 11,
    kGeometryLaneVertexStride = 12,
    kGeometryLaneVertexCounter = 13,
    kGeometryLaneIndexCounter = 14,
    kGeometryRoundCount = 15,
    kGeometryScanWorkgroup = 16,
    kGeometryPostVertexCount = 17,
    kGeometryMaxThread = 18,
    kGeometryPerInstance = 19,
};

// Clears the low 12 bits, so 4543 becomes 4096. Callers that need rounding up add kPage - 1 to the
// value first.
uint64_t RoundDown(uint64_t value)
{
    return value & ~(kPage - 1);
}

uint64_t AtMost(uint64_t value, uint64_t cap)
{
    return value < cap ? value : cap;
}

// Null for a state without uniforms, which gles_builtin_refresh_linked_state takes as nothing to
// refresh and not as a failure.
gles_builtin_indices* Indices(gles_linked_state* state)
{
    return state != nullptr && state->uniforms != nullptr ? &state->uniforms->builtins : nullptr;
}

// Stores for a built-in the program does not declare are dropped by gles_builtin_store_at. The
// functions below rely on that: they write their full list into whichever linked state they are
// given, without first asking which stages it holds.
void Store(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t length, const void* source)
{
    gles_builtin_store_at(state, record, slot, 0, length, source);
}

void StoreWord(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t value)
{
    Store(state, record, slot, sizeof(value), &value);
}

// Writes eight bytes, so it suits only built-ins that hold a 64-bit address; counts and strides go
// through StoreWord.
void StoreAddress(gles_linked_state* state, uint32_t record, uint32_t slot, uint64_t value)
{
    Store(state, record, slot, sizeof(value), &value);
}

// One of the linked program's varying tables, its words as they are.
void StoreTable(gles_linked_state* state, uint32_t record, uint32_t slot, uint32_t table)
{
    if (state->linked == nullptr) {
        return;
    }
    const cpom_varying_array& array = state->linked->varying_tables.arrays[table];
    // An empty table is skipped, which leaves the built-in with whatever it held before. Otherwise
    // the byte length is four times the entry count, so 6 entries store 24 bytes.
    if (array.values != nullptr && array.count != 0) {
        Store(state, record, slot, array.count * static_cast<uint32_t>(sizeof(uint32_t)), array.values);
    }
}

uint32_t TableSize(const gles_linked_state* state, uint32_t size)
{
    return state->linked != nullptr ? state->linked->varying_tables.sizes[size] : 0;
}

// The element stride of the built-in's uniform in the first stage that
// holds it: the distance to the array's next element where there is one,
// else the element's own size; 0 for a built-in the program lacks.  With
// a single lane, a lane's stride is that of the uniform it is stored in.
uint32_t ElementStride(gles_linked_state* state, uint32_t record, uint32_t slot)
{
    const int32_t index = gles_builtin_index(state, record, slot);
    if (index < 0 || state->linked == nullptr) {
        return 0;
    }
    const cpom_resource_list& uniforms = state->linked->symbols.uniforms;
    if (static_cast<uint32_t>(index) >= uniforms.record_count) {
        return 0;
    }
    const cpom_uniform& uniform = uniforms.records[index];
    for (uint32_t stage = 0; stage < CPOM_STAGE_SLOT_COUNT; ++stage) {
        const auto* element = static_cast<const cpom_uniform_element*>(uniform.entries[stage]);
        // A stage without this uniform has a null entry and is passed over. A uniform of another
        // kind than the default one fails in every stage, so the result is then 0.
        if (element == nullptr || uniform.kind != CPOM_UNIFORM_DEFAULT) {
            continue;
        }
        const uint32_t next_index = static_cast<uint32_t>(index) + 1;
        // `remaining` must exceed 1 for the next record to belong to the same array; without that
        // test the last element would be measured against an unrelated uniform.
        const auto* next = element->remaining > 1 && next_index < uniforms.record_count
                               ? static_cast<const cpom_uniform_element*>(uniforms.records[next_index].entries[stage])
                               : nullptr;
        // Offsets can be compared only within one block, and the next must be larger, or the
        // unsigned subtraction would wrap to a huge stride.
        if (next != nullptr && next->block == element->block && next->offset > element->offset) {
            return next->offset - element->offset;
        }
        return element->size;
    }
    return 0;
}

// Accepts a null state and an unlinked one, both of which count as having no stage.
bool HasStage(const gles_linked_state* state, uint32_t stage)
{
    return state != nullptr && state->linked != nullptr && (state->linked->stage_mask & (1u << stage)) != 0;
}

bool Tessellating(const gles_program_view* view)
{
    return view->has_tess_control != 0 && view->has_tess_evaluation != 0;
}

// The vertex count of the control stage's output patch, which may differ from the number of
// vertices per patch the application draws with. 0 when no control stage is bound or it is not
// linked.
uint32_t ControlVertices(const gles_program_view* view)
{
    const auto* control = static_cast<const gles_linked_state*>(view->tess_control);
    return control != nullptr && control->linked != nullptr ? control->linked->tess_vertices : 0;
}

// The frame the draw's emulation memory comes from, with an open render
// list; null when there is none.
cframe_manager* DrawFrame(gles_draw_path* path)
{
    cframe_manager* manager = path->call.frame_manager;
    // The render list has to be open before GeometryCache is called, because the cache is compared
    // against the frame's current list. Callers therefore fetch the manager here first.
    if (manager == nullptr || cframe_frame_ensure_render_list(manager) == 0) {
        return nullptr;
    }
    return manager;
}

// A block of frame memory: the address the stages use, or 0.
uint64_t FrameBlock(cframe_manager* manager, uint32_t kind, uint64_t size)
{
    cframe_memory_block* block = cframe_alloc_frame_memory(manager, kind, size);
    return block != nullptr ? block->memory.address + kBlockUseOffset : 0;
}

// The frame's shared geometry buffers: forgotten when the frame or its
// render list changed, since their memory went with it.
gles_geometry_cache& GeometryCache(gles_draw_path* path, cframe_manager* manager)
{
    gles_geometry_cache& cache = path->geometry_cache;
    cframe_frame* frame = cframe_manager_current_frame(manager);
    uint64_t key = 0;
    const void* list = nullptr;
    if (frame != nullptr) {
        // The first eight bytes of the frame's memory member serve purely as an identity to
        // compare and are not interpreted. Without a current frame, both the key and the list stay
        // zero.
        memcpy(&key, &frame->memory, sizeof(key));
        list = frame->current;
    }
    if (cache.frame_key != key || cache.render_list != list) {
        // The reset also clears in_use, so a caller that sets that flag must do so after this
        // function returns.
        cache = gles_geometry_cache{};
        cache.frame_key = key;
        cache.render_list = list;
    }
    return cache;
}

// A cached buffer of at least `size` bytes: the cached one when large
// enough, else a new one that replaces it.  0 when memory runs out.
uint64_t Cached(cframe_manager* manager, gles_geometry_cache_entry& entry, uint64_t size)
{
    if (entry.address != 0 && entry.size >= size) {
        return entry.address;
    }
    const uint64_t address = FrameBlock(manager, kFrameMemoryGeometry, size);
    if (address == 0) {
        return 0;
    }
    entry = {address, size};
    return address;
}

}  // namespace

uint32_t gles_primitive_code_vertices(uint32_t code)
{
    // Entry 0 belongs to code 2, so code 8 reads entry 6 and gives 3, and code 9 gives 6. The
    // range test comes first because a smaller code would wrap the unsigned index.
    constexpr uint32_t kVertices[] = {2, 4, 2, 4, 2, 1, 3, 6, 3, 6, 3};
    return code >= 2 && code <= 12 ? kVertices[code - 2] : 0;
}

void gles_tess_buffer_sizes(const gles_tess_record* record, uint64_t vertices, uint32_t patch_vertices,
                            uint32_t control_vertices, int indirect, uint64_t out[GLES_TESS_BUFFERS],
                            uint64_t* evaluated_primitives)
{
    // Vertices that do not fill a patch are dropped: 10 vertices at 3 per patch make 3 patches. A
    // patch size of 0 gives no patches instead of a division by zero.
    const uint64_t patches = patch_vertices != 0 ? vertices / patch_vertices : 0;
    // Divides by four, rounding up, because the record sizes are charged once per group of four:
    // 10 vertices count as 3 groups.
    const auto quarter = [](uint64_t n) { return (n + 3) >> 2; };
    uint64_t sizes[GLES_TESS_BUFFERS] = {};
    // 4351 is 4095 + 256: the 256 covers the offset FrameBlock skips and the 4095 turns the
    // rounding down into rounding up. With a record size of 64 and 1000 vertices, 250 groups need
    // 16000 bytes; 20351 rounds down to 16384, which still holds 16000 + 256.
    sizes[GLES_TESS_VERTEX_OUTPUT] = RoundDown(record->vertex_output_size * quarter(vertices) + 4351);
    sizes[GLES_TESS_CONTROL_OUTPUT] =
        RoundDown(record->control_output_size * quarter(patches * control_vertices) + 4351);
    sizes[GLES_TESS_PATCH_CONSTANT] = RoundDown(record->patch_constant_size * quarter(patches) + 4351);
    // The record size is divided by four here because the patch product counts single items, not
    // groups of four. The extra page leaves room for the 256-byte offset.
    sizes[GLES_TESS_EVAL_GEOMETRY] = record->evaluation_output_size / 4 * (patches * kEvaluatedPerPatch) + kPage;
    sizes[GLES_TESS_EVAL_RASTER] = patches * kRasterisedPerPatch + kPage;
    sizes[GLES_TESS_PATCH_COUNT] = RoundDown(quarter(patches) * 128 + 4351);
    for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
        const bool wanted = (record->flags & (1u << i)) != 0;
        // An indirect draw's counts are not known on the CPU, so each wanted buffer gets the fixed
        // size, whatever was computed above. Unwanted buffers stay 0, which
        // gles_tess_alloc_buffers reads as nothing to allocate.
        out[i] = !wanted ? 0 : indirect != 0 ? GLES_TESS_INDIRECT_SIZE : sizes[i];
    }
    *evaluated_primitives = patches * kEvaluatedPerPatch;
}

uint64_t gles_gs_lane_size(uint32_t invocations, uint64_t primitives, int indirect)
{
    // One four-byte counter per invocation of each primitive. 4355 is 4095 + 256 + 4, so there is
    // room for the block offset and one spare word: 2 invocations of 100 primitives need 800
    // bytes, and 5155 rounds down to 4096.
    return indirect != 0 ? GLES_GS_LANE_INDIRECT_SIZE : RoundDown(uint64_t(invocations) * primitives * 4 + 4355);
}

void gles_gs_buffer_sizes(uint64_t index_source, uint64_t vertices, uint32_t input_words, uint32_t output_size,
                          uint32_t invocations, uint64_t primitives, uint32_t max_vertices, int tessellation,
                          int indirect, gles_gs_sizes* out)
{
    *out = {};
    // Without counts from the CPU, the largest sizes are used. With tessellation, input_vertex
    // stays 0 here too, since the evaluation buffer takes its place.
    if (indirect != 0) {
        out->input_index = GLES_GS_INPUT_INDEX_MAX;
        out->input_vertex = tessellation != 0 ? 0 : GLES_GS_INPUT_VERTEX_MAX;
        out->output_index = GLES_GS_OUTPUT_MAX;
        out->output_vertex = GLES_GS_OUTPUT_MAX;
        return;
    }
    // Four bytes per index, plus 256 for the block offset and one spare word. A source count of
    // 1000 gives 4260 bytes, rounded up to 8192.
    const uint64_t index_bytes = index_source * 4 + 260;
    out->input_index = AtMost((index_bytes + kPage - 1) & ~(kPage - 1), GLES_GS_INPUT_INDEX_MAX);
    if (tessellation == 0) {
        // Room is made for one vertex more than the draw has, then for the block offset, before
        // rounding to pages and capping. With 32 per vertex and 100 vertices that is 3232 + 4351 =
        // 7583, which becomes 4096.
        out->input_vertex =
            AtMost(RoundDown(input_words + vertices * input_words + 4351), GLES_GS_INPUT_VERTEX_MAX);
    }
    // The upper bound on what the stage can emit: each invocation of each primitive may write up
    // to max_vertices. 2 invocations, 100 primitives and 4 vertices give 800. The first factor is
    // widened so that the product is formed in 64 bits.
    const uint64_t emitted = uint64_t(invocations) * primitives * max_vertices;
    out->output_index = AtMost(RoundDown(emitted * 8 + 4355), GLES_GS_OUTPUT_MAX);
    out->output_vertex = AtMost(RoundDown(emitted * output_size + 4355), GLES_GS_OUTPUT_MAX);
}

// Only whole primitives count, and the tightest buffer decides. For triangles, 1000 bytes at
// stride 12 hold 83 vertices, of which 81 are whole, so 27 primitives; a second buffer of 256
// bytes at stride 16 holds 16, of which 15 are whole, so 5. The result is then 15 vertices and 5
// primitives.
uint32_t gles_builtin_xfb_capacity(uint32_t count, const uint64_t* sizes, const uint32_t* strides, uint32_t v,
                                   uint32_t* primitives)
{
    *primitives = UINT32_MAX;
    if (v == 0) {
        return 0;
    }
    uint64_t capacity = 0;
    uint64_t fewest = UINT64_MAX;
    for (uint32_t i = 0; i < count && i < CPOM_XFB_BUFFERS; ++i) {
        // A stride of 0 marks a buffer the program does not write. Skipping it avoids a division
        // by zero and keeps it from limiting the others.
        if (strides[i] == 0) {
            continue;
        }
        const uint64_t vertices = sizes[i] / strides[i];
        const uint64_t whole = vertices - vertices % v;
        if (whole / v < fewest) {
            fewest = whole / v;
            capacity = whole;
        }
    }
    // No buffer had a stride, so the primitive count keeps the all-ones value set at the start. A
    // real count is clamped to one less below, so that it cannot be mistaken for that value.
    if (fewest == UINT64_MAX) {
        return 0;
    }
    *primitives = fewest < UINT32_MAX ? static_cast<uint32_t>(fewest) : UINT32_MAX - 1;
    return capacity < UINT32_MAX ? static_cast<uint32_t>(capacity) : UINT32_MAX;
}

// The walk ends at the first state that is not separable, which is still included. With slots
// {null, A, A, B, null, F}, all separable, the result is A, B, F; if B is not separable it is A,
// B, and F is left out.
uint32_t gles_builtin_refresh_order(gles_linked_state* const slots[6], gles_linked_state* out[6])
{
    uint32_t count = 0;
    for (uint32_t s = 0; s < 6; ++s) {
        gles_linked_state* state = slots[s];
        if (state == nullptr) {
            continue;
        }
        bool seen = false;
        // Compares against the earlier slots and not the output list; null slots do no harm
        // because the current state is known to be non-null.
        for (uint32_t earlier = 0; earlier < s; ++earlier) {
            seen = seen || slots[earlier] == state;
        }
        if (seen) {
            if (state->separable == 0) {
                return count;
            }
            continue;
        }
        out[count++] = state;
        if (state->separable == 0) {
            return count;
        }
    }
    return count;
}

// The flag is on only if the program has a geometry stage and the draw state has more than one
// layer. It is stored as 0 otherwise, so a value from an earlier layered draw does not linger.
void gles_builtin_layer_active(gles_context* context, gles_linked_state* state)
{
    const gles_draw_path* path = context->draw_path;
    const uint32_t layers = path != nullptr ? path->state.layer_count : 0;
    StoreWord(state, GLES_BUILTIN_FRAGMENT, GLES_BUILTIN_FRAGMENT_LAYER_ACTIVE,
              HasStage(state, CPOM_STAGE_GEOMETRY) && layers > 1 ? 1u : 0u);
}

int gles_builtin_scratch_block(gles_context* context, gles_draw_call* call, gles_program_view* view,
                               gles_linked_state* state)
{
    // The address in the view is shared by the linked states of one draw: the first state that
    // needs scratch allocates it and later ones reuse it. gles_builtin_refresh_draw clears it so
    // that the next draw takes its own block.
    if (view->scratch_address == 0) {
        cframe_frame* frame =
            call != nullptr && call->frame_manager != nullptr ? cframe_manager_current_frame(call->frame_manager)
                                                              : nullptr;
        uint64_t address = 0;
        if (frame == nullptr ||
            cframe_pool_alloc(&frame->pools[CFRAME_POOL_A], kScratchBytes, kScratchAlignment, &address) == nullptr) {
            return 0;
        }
        view->scratch_address = address;
    }
    const gles_builtin_indices* indices = Indices(state);
    const int32_t binding = indices != nullptr ? indices->scratch_binding : -1;
    // The binding is negative when there is none, so the sign is tested before the unsigned
    // comparison; either test failing leaves the cache alone and still counts as success.
    if (binding >= 0 && static_cast<uint32_t>(binding) < GLES_UNIFORM_BINDINGS) {
        context->state.uniform_cache[binding] = {view->scratch_address, kScratchBytes};
        if (context->draw_path != nullptr) {
            // The binding has just changed behind the draw state's back, so the uniforms of all
            // stage groups are marked for another upload; otherwise stages could keep the previous
            // draw's scratch address.
            context->draw_path->state.stage_uniforms_dirty = CSTATE_GROUP_ALL;
        }
    }
    return 1;
}

// Must run for each draw of a capture, since the room left shrinks as earlier draws write. The
// addresses stored here, the vertex capacity and the primitive limit in the draw state are all
// worked out from the same remaining sizes and have to stay in step.
void gles_builtin_xfb(gles_context* context, gles_linked_state* state)
{
    uint32_t capacity = 0;
    const gles_transform_feedback* feedback = gles_get_transform_feedback(context);
    if (feedback != nullptr && feedback->active != 0 && state->linked != nullptr) {
        const cpom_xfb_varying_list& xfb = state->linked->symbols.xfb;
        uint64_t sizes[CPOM_XFB_BUFFERS] = {};
        uint32_t strides[CPOM_XFB_BUFFERS] = {};
        cpom_linked_program_copy_constants(state->linked, strides);
        for (uint32_t i = 0; i < CPOM_XFB_BUFFERS; ++i) {
            // The capture writes the storage fixed at begin, whatever the
            // bindings have become since (a deleted buffer leaves its
            // binding empty), after what the earlier draws of the capture
            // wrote there, into the room they left.
            const cstate_xfb_buffer& captured = feedback->stream.buffers[i];
            // Clamped to the size so that the subtraction below cannot wrap. A buffer of 1000
            // bytes with 300 used leaves 700, starting 300 bytes into it; a full one leaves 0.
            const uint64_t used = captured.used < captured.size ? captured.used : captured.size;
            sizes[i] = captured.size - used;
            // The record has four address slots from 4 and four stride slots from 8, so a buffer
            // index above 3 would spill into the next group. A missing buffer keeps address 0 and
            // does not become a small offset.
            StoreAddress(state, GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_XFB_BUFFER0 + i,
                         captured.address != 0 ? captured.address + used : 0);
            StoreWord(state, GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_XFB_STRIDE0 + i, strides[i]);
        }
        uint32_t primitives = 0;
        capacity = gles_builtin_xfb_capacity(xfb.buffer_count, sizes, strides,
                                             gles_xfb_vertices_per_primitive(feedback->primitive_mode), &primitives);
        // Passes the limit on to the draw path. It is written only while a capture is active, so
        // it says nothing about draws outside one.
        if (context->draw_path != nullptr) {
            context->draw_path->state.xfb_primitive_limit = primitives;
        }
    }
    // Stored in every case: with no active capture the capacity is 0, which replaces any value
    // left in the program by an earlier capture.
    StoreWord(state, GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_XFB_CAPACITY, capacity);
}

// Takes its sizes from the draw path's tessellation record, which
// gles_builtin_prepare_tess_buffers fills, so that record must be ready first. The draw path
// itself must exist, since it is read without a test.
void gles_builtin_tessellation(gles_context* context, gles_linked_state* state, const gles_program_view* view)
{
    const gles_tess_record& tess = context->draw_path->tess;
    const uint32_t control_vertices = ControlVertices(view);
    StoreWord(state, GLES_BUILTIN_VERTEX, kVertexIcpStride, tess.vertex_output_size);
    StoreTable(state, GLES_BUILTIN_VERTEX, kVertexOutOffsets, CPOM_VT_VERTEX_OUT_OFFSET);
    StoreTable(state, GLES_BUILTIN_VERTEX, kVertexOutKinds, CPOM_VT_VERTEX_OUT_KIND);
    StoreWord(state, GLES_BUILTIN_VERTEX, kVertexOutBlockSize, tess.vertex_output_size);

    // The control stage is told the patch size set in the context, while the evaluation stage
    // below is told the control stage's output vertex count. The two may differ, for instance
    // patches of 4 vertices turned into patches of 3.
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlPatchVertices, gles_get_patch_vertices(context));
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlOcpStride, tess.control_output_size);
    // Distance from one output patch to the next: an output size of 64 with 3 control vertices
    // gives 192.
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlPatchStride, tess.control_output_size * control_vertices);
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlPcStride, tess.patch_constant_size);
    StoreTable(state, GLES_BUILTIN_TESS_CONTROL, kControlInOffsets, CPOM_VT_TCS_IN_OFFSET);
    StoreTable(state, GLES_BUILTIN_TESS_CONTROL, kControlInKinds, CPOM_VT_TCS_IN_KIND);
    StoreTable(state, GLES_BUILTIN_TESS_CONTROL, kControlOutOffsets, CPOM_VT_TCS_OUT_OFFSET);
    StoreTable(state, GLES_BUILTIN_TESS_CONTROL, kControlOutKinds, CPOM_VT_TCS_OUT_KIND);
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlInBlockSize, tess.vertex_output_size);
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlOutBlockSize, tess.control_output_size);
    StoreWord(state, GLES_BUILTIN_TESS_CONTROL, kControlPcBlockSize, tess.patch_constant_size);

    StoreWord(state, GLES_BUILTIN_TESS_EVAL, kEvalPatchVertices, control_vertices);
    StoreWord(state, GLES_BUILTIN_TESS_EVAL, kEvalDpStride, tess.evaluation_output_size);
    StoreWord(state, GLES_BUILTIN_TESS_EVAL, kEvalMaxPatches, kMaxPatches);
    StoreTable(state, GLES_BUILTIN_TESS_EVAL, kEvalInOffsets, CPOM_VT_TES_IN_OFFSET);
    StoreTable(state, GLES_BUILTIN_TESS_EVAL, kEvalInKinds, CPOM_VT_TES_IN_KIND);
    StoreTable(state, GLES_BUILTIN_TESS_EVAL, kEvalOutOffsets, CPOM_VT_TES_OUT_OFFSET);
    StoreTable(state, GLES_BUILTIN_TESS_EVAL, kEvalOutKinds, CPOM_VT_TES_OUT_KIND);
    // The per-patch and per-vertex input sizes, side by side.
    if (state->linked != nullptr) {
        // Eight bytes are read starting at this entry, so the per-vertex size must stay directly
        // after the per-patch one in the size table, and the built-in must have room for two
        // words.
        Store(state, GLES_BUILTIN_TESS_EVAL, kEvalInBlockSize, 2 * sizeof(uint32_t),
              &state->linked->varying_tables.sizes[CPOM_VS_TES_PATCH_IN]);
    }
    StoreWord(state, GLES_BUILTIN_TESS_EVAL, kEvalOutBlockSize, tess.evaluation_output_size);
}

// Fills the geometry emulation's built-ins from the record that gles_gs_alloc_buffers completes,
// so the buffers and the final primitive count have to be settled before it runs. Returns 0 only
// when the lane counters cannot be had.
int gles_builtin_geometry(gles_context* context, gles_linked_state* state)
{
    gles_draw_path* path = context->draw_path;
    const gles_program_view& view = path->view;
    gles_geometry_record& record = path->geometry;
    const bool tessellating = Tessellating(&view);
    // With tessellation these vertex built-ins have already been written by
    // gles_builtin_tessellation, with the block size from its own record. Writing them again here
    // would replace that size.
    if (!tessellating) {
        StoreTable(state, GLES_BUILTIN_VERTEX, kVertexOutOffsets, CPOM_VT_VERTEX_OUT_OFFSET);
        StoreTable(state, GLES_BUILTIN_VERTEX, kVertexOutKinds, CPOM_VT_VERTEX_OUT_KIND);
        StoreWord(state, GLES_BUILTIN_VERTEX, kVertexOutBlockSize, TableSize(state, CPOM_VS_VERTEX_RECORD));
    }
    StoreTable(state, GLES_BUILTIN_GEOMETRY, kGeometryInOffsets, CPOM_VT_GEOMETRY_IN_OFFSET);
    StoreTable(state, GLES_BUILTIN_GEOMETRY, kGeometryInKinds, CPOM_VT_GEOMETRY_IN_KIND);
    StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryInBlockSize, TableSize(state, CPOM_VS_GEOMETRY_INPUT_RECORD));
    // A stage that declares no invocation count runs once per primitive.
    const uint32_t invocations = record.invocations != 0 ? record.invocations : 1;
    // With tessellation, gles_gs_alloc_buffers has already turned this total into primitives as
    // the geometry stage counts them, so it must not be divided again here.
    const uint64_t primitives = path->call.primitive_total;
    if (HasStage(state, CPOM_STAGE_GEOMETRY)) {
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryTessellationOn, tessellating ? 1u : 0u);
        StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryInputIndexAddress, record.input_index_address);
        // Lets a shader turn a thread number into a primitive number by multiplying: 4 invocations
        // give 0.25. The minimum of 1 applied above keeps the division valid.
        const float reciprocal = 1.0f / static_cast<float>(invocations);
        Store(state, GLES_BUILTIN_GEOMETRY, kGeometryReciprocal, sizeof(reciprocal), &reciprocal);
        const uint32_t per_primitive = gles_primitive_code_vertices(record.primitive_kind);
        // Four bytes for each index of a primitive, so a code with 3 vertices gives 12 and one
        // with 6 gives 24. An unknown code falls back to a single index.
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryPrimitiveStride, per_primitive != 0 ? 4 * per_primitive : 4);
        StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryOutputVertexAddress, record.output_vertex_address);
        StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryOutputIndexAddress, record.output_index_address);
        // Asked for through the instance and not read from the linked program, because the
        // geometry stage's size can depend on the pipeline bound in the draw state.
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryOutputVertexStride,
                  gles_program_stage_output_size(context, state->instance, CPOM_STAGE_GEOMETRY));
        // One thread for each invocation of each primitive, so 100 primitives with 2 invocations
        // give 200, the same count the lane counters are sized for.
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryMaxThread, static_cast<uint32_t>(primitives * invocations));
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryPerInstance, 0);
    }
    // A program with a single lane keeps its counters in uniforms, so only their strides are
    // needed. It returns before any frame memory is requested.
    if (state->linked != nullptr && state->linked->geometry_lane_word == 1) {
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneIndexStride,
                  ElementStride(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneIndexStride));
        StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneVertexStride,
                  ElementStride(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneVertexStride));
        return 1;
    }
    cframe_manager* manager = DrawFrame(path);
    if (manager == nullptr) {
        return 0;
    }
    const uint64_t size = gles_gs_lane_size(invocations, primitives, path->call.is_indirect);
    gles_geometry_cache& cache = GeometryCache(path, manager);
    // Testing the vertex counter is enough, since both counters are allocated together with one
    // size and replaced as a pair.
    if (cache.lane_vertex_counter.address == 0 || cache.lane_vertex_counter.size < size) {
        const uint64_t vertex_counter = FrameBlock(manager, kFrameMemoryGeometry, size);
        // The second block is requested only if the first succeeded, so the one test below catches
        // either failure. The cache is updated after that test and so cannot end up holding half a
        // pair.
        const uint64_t index_counter = vertex_counter != 0 ? FrameBlock(manager, kFrameMemoryGeometry, size) : 0;
        if (index_counter == 0) {
            return 0;
        }
        cache.lane_vertex_counter = {vertex_counter, size};
        cache.lane_index_counter = {index_counter, size};
    }
    record.lane_vertex_counter_address = cache.lane_vertex_counter.address;
    record.lane_index_counter_address = cache.lane_index_counter.address;
    StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneVertexCounter, record.lane_vertex_counter_address);
    StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryLaneIndexCounter, record.lane_index_counter_address);
    StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryRoundCount, 1);
    StoreWord(state, GLES_BUILTIN_GEOMETRY, kGeometryScanWorkgroup, kScanWorkgroupSize);
    StoreAddress(state, GLES_BUILTIN_GEOMETRY, kGeometryPostVertexCount, 0);
    return 1;
}

int gles_builtin_refresh_linked_state(gles_context* context, gles_draw_call* call, gles_program_view* view,
                                      gles_linked_state* state)
{
    // A state without uniforms has nowhere to store built-ins, so it succeeds at once. This also
    // means no scratch, tessellation or geometry work is done for it.
    const gles_builtin_indices* indices = Indices(state);
    if (indices == nullptr) {
        return 1;
    }
    if (indices->scratch_block != 0 && gles_builtin_scratch_block(context, call, view, state) == 0) {
        gles_report_cpu_oom(context);
        return 0;
    }
    // Tessellation goes before geometry because gles_builtin_geometry leaves the vertex stage's
    // tables to it when both are active.
    if (Tessellating(view)) {
        gles_builtin_tessellation(context, state, view);
    }
    if (view->has_geometry != 0 && gles_builtin_geometry(context, state) == 0) {
        // Dropping the draw silently would hide why nothing was drawn.
        gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
        return 0;
    }
    // Otherwise only the capacity is reset, so that a shader that reads it sees no room to write.
    if (state->linked != nullptr && (state->linked->has_xfb_varyings != 0 || state->linked->symbols.xfb.count != 0)) {
        gles_builtin_xfb(context, state);
    } else {
        StoreWord(state, GLES_BUILTIN_VERTEX, GLES_BUILTIN_VERTEX_XFB_CAPACITY, 0);
    }
    return 1;
}

int gles_builtin_refresh_draw(gles_context* context, gles_draw_call* call, gles_program_view* view)
{
    // Forces a new scratch block for this draw. Keeping the old address would make two draws share
    // scratch memory taken from an earlier frame's pool or an earlier draw.
    view->scratch_address = 0;
    auto* vertex = static_cast<gles_linked_state*>(view->vertex);
    // A vertex state that is not separable holds the complete program, so one refresh covers all
    // its stages and the slot walk is unnecessary.
    if (vertex != nullptr && vertex->separable == 0) {
        return gles_builtin_refresh_linked_state(context, call, view, vertex);
    }
    gles_linked_state* const slots[6] = {
        static_cast<gles_linked_state*>(view->whole),         vertex,
        static_cast<gles_linked_state*>(view->tess_control),  static_cast<gles_linked_state*>(view->tess_evaluation),
        static_cast<gles_linked_state*>(view->geometry),      static_cast<gles_linked_state*>(view->fragment),
    };
    gles_linked_state* order[6] = {};
    // One linked state can fill several slots. Refreshing it once avoids repeating its stores and
    // its geometry work; the first failure stops the walk and drops the draw.
    const uint32_t count = gles_builtin_refresh_order(slots, order);
    for (uint32_t i = 0; i < count; ++i) {
        if (gles_builtin_refresh_linked_state(context, call, view, order[i]) == 0) {
            return 0;
        }
    }
    return 1;
}

int gles_tess_alloc_buffers(gles_context* context, const gles_program_view* view, int geometry)
{
    gles_draw_path* path = context->draw_path;
    cframe_manager* manager = path != nullptr ? DrawFrame(path) : nullptr;
    if (manager == nullptr) {
        return 0;
    }
    gles_draw_call& call = path->call;
    gles_tess_record& tess = path->tess;
    uint64_t sizes[GLES_TESS_BUFFERS];
    uint64_t evaluated = 0;
    // The count is widened before multiplying by the instances, since the product can exceed 32
    // bits. For an indirect draw the sizes come out fixed, whatever these numbers are.
    gles_tess_buffer_sizes(&tess, uint64_t(call.vertex_count) * call.instance_count, gles_get_patch_vertices(context),
                           ControlVertices(view), call.is_indirect, sizes, &evaluated);
    for (uint32_t i = 0; i < GLES_TESS_BUFFERS; ++i) {
        const bool feeds_geometry = i == GLES_TESS_EVAL_GEOMETRY;
        // Skips buffers that are not wanted, the evaluation buffer that belongs to the other path
        // (rasteriser or geometry stage), and those that already have an address. The last test
        // means a caller that wants new memory has to clear the record first.
        if (sizes[i] == 0 || (feeds_geometry && geometry == 0) || (i == GLES_TESS_EVAL_RASTER && geometry != 0) ||
            tess.address[i] != 0) {
            continue;
        }
        const uint64_t address = FrameBlock(manager, kFrameMemoryTessellation, sizes[i]);
        if (address == 0) {
            gles_report_cpu_oom(context);
            return 0;
        }
        tess.address[i] = address;
        tess.size[i] = static_cast<uint32_t>(sizes[i]);
        if (feeds_geometry) {
            // From here on the draw's total is the evaluation stage's output and not the
            // application's count: 4 patches give 98304. gles_gs_alloc_buffers sizes its input
            // indices from this, so it has to run after this function.
            call.primitive_total = static_cast<uint32_t>(AtMost(evaluated, UINT32_MAX));
            // The evaluation output is the geometry stage's input, so no separate input vertex
            // buffer is allocated in this case.
            path->geometry.input_vertex_address = address;
            path->geometry.input_vertex_size = tess.size[i];
        }
    }
    return 1;
}

int gles_gs_alloc_buffers(gles_context* context, cpom_program_instance* geometry, uint32_t input_words,
                          uint32_t output_size, int tessellation)
{
    gles_draw_path* path = context->draw_path;
    cframe_manager* manager = path != nullptr ? DrawFrame(path) : nullptr;
    if (manager == nullptr) {
        return 0;
    }
    gles_draw_call& call = path->call;
    gles_geometry_record& record = path->geometry;
    gles_geometry_cache& cache = GeometryCache(path, manager);
    // Set after GeometryCache returns, because a reset there would clear it.
    cache.in_use = 1;
    const uint64_t vertices = uint64_t(call.vertex_count) * call.instance_count;
    // Read before the division below: the index buffer needs room for the undivided count, whereas
    // the output buffers are sized from the divided one.
    const uint64_t index_source = tessellation != 0 ? call.primitive_total : vertices;
    if (tessellation != 0 && call.is_indirect == 0) {
        // The stage sees the tessellator's primitives.
        const uint32_t per_primitive = gles_primitive_code_vertices(record.primitive_kind);
        // A total of 98304 with code 8, three vertices each, becomes 32768. A code outside 2 to 12
        // leaves the total unchanged. The division changes the call itself, so running this twice
        // for one draw would divide twice.
        if (record.primitive_kind >= 2 && record.primitive_kind <= 12) {
            call.primitive_total = per_primitive != 0 ? call.primitive_total / per_primitive : 0;
        }
    }
    const uint32_t invocations = record.invocations != 0 ? record.invocations : 1;
    // Without a geometry program the maximum is 0, and the output buffers then come out at the
    // one-page minimum.
    const uint32_t max_vertices =
        geometry != nullptr && geometry->program != nullptr ? geometry->program->geometry_vertices : 0;
    gles_gs_sizes sizes;
    gles_gs_buffer_sizes(index_source, vertices, input_words, output_size, invocations, call.primitive_total,
                         max_vertices, tessellation, call.is_indirect, &sizes);
    // The input buffers come from the frame's cache and are shared between draws, while the output
    // buffers further down are allocated anew for each draw.
    record.input_index_address = Cached(manager, cache.input_index, sizes.input_index);
    if (record.input_index_address == 0) {
        return 0;
    }
    // With tessellation the input vertex address was already set by gles_tess_alloc_buffers and
    // must be left as it is.
    if (tessellation == 0) {
        record.input_vertex_address = Cached(manager, cache.input_vertex, sizes.input_vertex);
        if (record.input_vertex_address == 0) {
            return 0;
        }
        // The size of the cached buffer is recorded, which may be larger than this draw asked for.
        record.input_vertex_size = static_cast<uint32_t>(cache.input_vertex.size);
    }
    record.output_index_address = FrameBlock(manager, kFrameMemoryGeometry, sizes.output_index);
    // Tried only when the index buffer was obtained, so the single test that follows covers both
    // allocations.
    record.output_vertex_address =
        record.output_index_address != 0 ? FrameBlock(manager, kFrameMemoryGeometry, sizes.output_vertex) : 0;
    if (record.output_vertex_address == 0) {
        return 0;
    }
    record.output_index_size = static_cast<uint32_t>(sizes.output_index);
    record.output_vertex_size = static_cast<uint32_t>(sizes.output_vertex);
    // The binning pass writes the stage's input indices and the rendering
    // draw reads the emitted ones: the draw jobs take both from the draw
    // state's geometry record.
    if (auto* indices = reinterpret_cast<cstate_geometry_indices*>(path->state.geometry_record); indices != nullptr) {
        indices->output_address = record.output_index_address;
        indices->output_size = record.output_index_size;
        indices->internal_address = record.input_index_address;
    }
    return 1;
}

// Searches in order: the instance's own program for the vertex and tessellation stages; for the
// others the pipeline in the draw state, then the instance, then the application's bound program
// pipeline. Returns 0 when none of them has a program for the stage.
uint32_t gles_program_stage_output_size(gles_context* context, cpom_program_instance* instance, uint32_t stage)
{
    if (stage >= CPOM_STAGE_COUNT) {
        return 0;
    }
    const auto of = [stage](const cpom_linked_program* program) {
        return program != nullptr ? program->output_totals[stage] : 0u;
    };
    const cpom_linked_program* own = instance != nullptr ? instance->program : nullptr;
    // Relies on the vertex, tessellation control and tessellation evaluation stages being numbered
    // consecutively.
    if (stage >= CPOM_STAGE_VERTEX && stage <= CPOM_STAGE_TESS_EVAL) {
        return of(own);
    }
    // The later stages' sizes depend on what the pipeline links them to.
    const gles_draw_path* path = context->draw_path;
    const auto* bound = path != nullptr ? reinterpret_cast<const cpom_pipeline*>(path->state.pipeline) : nullptr;
    if (bound != nullptr && bound->stage_instances[stage] != nullptr) {
        return of(bound->stage_instances[stage]->program);
    }
    if (own != nullptr) {
        return of(own);
    }
    const gles_program_context_state& programs = context->programs;
    // In OpenGL ES a current program takes precedence over a bound program pipeline, so the
    // pipeline's slot is consulted only when there is no current program.
    if (programs.current.program == nullptr && programs.bound_pipeline != nullptr) {
        const gles_linked_state* state = programs.bound_pipeline->slots[stage].linked;
        return state != nullptr ? of(state->linked) : 0;
    }
    return 0;
}

uint32_t gles_program_patch_constant_size(gles_context* /*context*/, cpom_program_instance* instance)
{
    return instance != nullptr && instance->program != nullptr ? instance->program->patch_total : 0;
}

int gles_builtin_prepare_draw(gles_context* context, gles_draw_call* call, const gles_program_view* view,
                              uint32_t /*first*/)
{
    // The view is the draw path's own, which the refresh keeps the
    // scratch address in.
    return gles_builtin_refresh_draw(context, call, const_cast<gles_program_view*>(view));
}

// A null stage is passed on as a null instance: it gives 0 for the vertex and tessellation stages,
// while the others can still find a size through a bound pipeline.
uint32_t gles_builtin_stage_output_size_of(gles_context* context, void* stage_program, uint32_t stage)
{
    auto* state = static_cast<gles_linked_state*>(stage_program);
    return gles_program_stage_output_size(context, state != nullptr ? state->instance : nullptr, stage);
}

uint32_t gles_builtin_patch_output_size_of(gles_context* context, void* stage_program)
{
    auto* state = static_cast<gles_linked_state*>(stage_program);
    return gles_program_patch_constant_size(context, state != nullptr ? state->instance : nullptr);
}

int gles_builtin_prepare_tess_buffers(gles_context* context, const gles_program_view* view, int geometry)
{
    gles_draw_path* path = context->draw_path;
    if (path == nullptr) {
        return 0;
    }
    gles_tess_record& tess = path->tess;
    // Clearing the record also clears the buffer addresses, which makes gles_tess_alloc_buffers
    // allocate for this draw; with old addresses left in place it would skip those buffers. The
    // sizes must be filled after this and before the allocation.
    tess = gles_tess_record{};
    tess.vertex_output_size = gles_builtin_stage_output_size_of(context, view->vertex, CPOM_STAGE_VERTEX);
    tess.control_output_size = gles_builtin_stage_output_size_of(context, view->tess_control, CPOM_STAGE_TESS_CONTROL);
    tess.evaluation_output_size =
        gles_builtin_stage_output_size_of(context, view->tess_evaluation, CPOM_STAGE_TESS_EVAL);
    tess.patch_constant_size = gles_builtin_patch_output_size_of(context, view->tess_control);
    // Exactly one evaluation buffer is asked for. The bits come to 0x1D when the rasteriser
    // follows and 0x2D when a geometry stage does; per-patch data adds 0x02.
    tess.flags = static_cast<uint8_t>(1u << GLES_TESS_VERTEX_OUTPUT | 1u << GLES_TESS_CONTROL_OUTPUT |
                                      1u << GLES_TESS_PATCH_COUNT |
                                      (geometry != 0 ? 1u << GLES_TESS_EVAL_GEOMETRY : 1u << GLES_TESS_EVAL_RASTER));
    if (tess.patch_constant_size != 0) {
        tess.flags = static_cast<uint8_t>(tess.flags | 1u << GLES_TESS_PATCH_CONSTANT);
    }
    return gles_tess_alloc_buffers(context, view, geometry);
}

int gles_builtin_prepare_geometry_buffers(gles_context* context, void* geometry_program, uint32_t input_words,
                                          uint32_t output_size)
{
    gles_draw_path* path = context->draw_path;
    if (path == nullptr) {
        return 0;
    }
    auto* state = static_cast<gles_linked_state*>(geometry_program);
    // Whether tessellation is active is taken from the draw path's own view, so the view must be
    // up to date by now. If it is, the tessellation buffers must have been prepared first, since
    // they supply the input vertices and the primitive total.
    return gles_gs_alloc_buffers(context, state != nullptr ? state->instance : nullptr, input_words, output_size,
                                 Tessellating(&path->view) ? 1 : 0);
}
