// Every draw ends in gles_draw_submit: the checks run in a fixed order and
// the first that fails records its error; then the draw is prepared,
// described to the builders and committed to the draw framebuffer's frame.
#include <stdlib.h>

#include "gles/base/cdbg.h"
#include "gles/cframe/cframe_flush.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cpom/install/cpom_executable.h"
#include "gles/cstate/draw/pso/cstate_program_state.h"
#include "gles/cstate/draw/pso/cstate_stage_variants.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/program/gles_program_prepare.h"
#include "gles/cstate/program/gles_program_stage_info.h"
#include "gles/cstate/program/gles_program_variant.h"
#include "gles/cstate/objects/gles_query_object.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/gles_transform_feedback.h"
#include "gles/cstate/objects/gles_vertex_array.h"
#include "umd/utils/secure/securec.h"

namespace {

// A GL primitive mode's hardware code, vertices per primitive, and whether
// a direct draw's count is rounded down to whole primitives.
struct PrimitiveRow {
    uint32_t code;
    uint32_t vertices;
    bool rounded;
};
constexpr PrimitiveRow kPrimitives[] = {
    {1, 1, true},    // GL_POINTS
    {2, 2, true},    // GL_LINES
    {6, 2, false},   // GL_LINE_LOOP
    {4, 2, false},   // GL_LINE_STRIP
    {8, 3, true},    // GL_TRIANGLES
    {10, 3, false},  // GL_TRIANGLE_STRIP
    {12, 3, false},  // GL_TRIANGLE_FAN
    {0, 0, false},   {0, 0, false}, {0, 0, false},
    {3, 4, true},    // GL_LINES_ADJACENCY
    {5, 4, false},   // GL_LINE_STRIP_ADJACENCY
    {9, 6, true},    // GL_TRIANGLES_ADJACENCY
    {11, 6, false},  // GL_TRIANGLE_STRIP_ADJACENCY
};
constexpr uint32_t kLastEs1Mode = GL_TRIANGLE_FAN;

uint32_t Primitives(uint32_t mode, uint32_t count, uint32_t vertices)
{
    switch (mode) {
    case GL_LINE_LOOP:
        return count;
    case GL_LINE_STRIP:
        return count >= 1 ? count - 1 : 0;
    case GL_TRIANGLE_STRIP:
    case GL_TRIANGLE_FAN:
        return count >= 2 ? count - 2 : 0;
    case GL_LINE_STRIP_ADJACENCY:
        return count >= 3 ? count - 3 : 0;
    case GL_TRIANGLE_STRIP_ADJACENCY:
        return count >= 4 ? (count - 4) / 2 : 0;
    default:
        return vertices != 0 ? count / vertices : 0;
    }
}

// The family (hardware code of points 1, lines 2, triangles 8, lines with
// adjacency 3, triangles with adjacency 9) a GL mode belongs to.
uint32_t ModeFamily(uint32_t mode)
{
    switch (mode) {
    case GL_POINTS:
        return 1;
    case GL_LINES:
    case GL_LINE_LOOP:
    case GL_LINE_STRIP:
        return 2;
    case GL_TRIANGLES:
    case GL_TRIANGLE_STRIP:
    case GL_TRIANGLE_FAN:
        return 8;
    case GL_LINES_ADJACENCY:
    case GL_LINE_STRIP_ADJACENCY:
        return 3;
    case GL_TRIANGLES_ADJACENCY:
    case GL_TRIANGLE_STRIP_ADJACENCY:
        return 9;
    default:
        return 0;
    }
}

// The geometry stage's input primitive code as a family.
uint32_t GeometryInputFamily(uint32_t input)
{
    switch (input) {
    case 2:
        return 2;
    case 3:
        return 3;
    case 4:
        return 8;
    case 6:
        return 9;
    default:
        return 1;
    }
}

uint32_t GeometryOutputCode(uint32_t output)
{
    switch (output) {
    case 1:
        return 1;
    case 2:
        return 4;
    case 3:
        return 10;
    default:
        return 0;
    }
}

uint32_t IndexSizeCode(GLenum type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_UNSIGNED_SHORT:
        return 2;
    case GL_UNSIGNED_INT:
        return 3;
    default:
        return 0;
    }
}

// The stage index that marks the whole program state dirty.
constexpr uint32_t kWholeProgramStage = 6;
// Restart with the fixed index: the vertex preparation is given the size
// code plus 8.
constexpr uint32_t kRestartIndexCode = 8;
constexpr uint32_t kRestartMode = 2;
constexpr uint32_t kArrayCommandSize = 16;
constexpr uint32_t kElementCommandSize = 20;
constexpr uint32_t kEnableBit6 = 1u << 6;
constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareAlways = 7;
constexpr uint32_t kGeometryRecordBytes = CSTATE_SIDE_RECORD_SIZE - CSTATE_GEOMETRY_RECORD_OFFSET;

cstate_geometry_indices* GeometryRecord(cstate_draw_state& state)
{
    return reinterpret_cast<cstate_geometry_indices*>(state.geometry_record);
}

// Topology codes whose captured vertices cannot be counted from the draw's
// vertex count alone: strips, loops and fans.
bool IsStripLoopOrFan(uint32_t topology)
{
    return topology == 4 || topology == 6 || topology == 10 || topology == 12;
}

bool TransformFeedbackActive(gles_context* context)
{
    return gles_transform_feedback_is_active(context) != 0 && gles_transform_feedback_is_paused(context) == 0;
}

// A draw that rasterises nothing still counts while its primitives are
// captured or a primitives-generated query counts them.
bool PrimitivesCounted(const gles_context* context, bool xfb)
{
    return xfb || context->queries.active[GLES_QUERY_PRIMITIVES_GENERATED] != nullptr;
}

gles_framebuffer* DrawFramebuffer(gles_context* context)
{
    return context->framebuffers.draw_framebuffer;
}

// Ends a draw: the linked-program override and the index record live
// for one submission.
void Stop(gles_draw_path* path)
{
    path->state.program_override = nullptr;
    path->state.slots[CSTATE_INDEX_SLOT].binding = nullptr;
}

// The index record of an indexed draw: a copy of the stream block's index
// fields, so that the jobs never read through a block that its vertex
// array may take away, and a draw without indices names none.
void TakeIndexRecord(gles_context* context, gles_draw_path* path)
{
    const auto* block = static_cast<const gles_vertex_stream_block*>(context->draw_state.vertex_stream_block);
    if (block == nullptr) {
        return;
    }
    path->index_record = cstate_index_record{block->index_address, block->index_size, block->index_offset};
    path->state.slots[CSTATE_INDEX_SLOT].binding = &path->index_record;
}

// An indirect draw's vertex array, offset and buffer.
bool IndirectChecks(gles_context* context, gles_draw_path* path, const gles_draw_request& s)
{
    const gles_draw_ops& ops = gles_draw_ops_current();
    if (gles_draw_ops_current().bound_vertex_array_name(context) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_DEFAULT_VAO_INDIRECT);
        return false;
    }
    if (ops.vao_enabled_attribs_have_buffers(context) == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_ATTRIBS_WITHOUT_BUFFERS);
        return false;
    }
    const auto offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(s.indices));
    if (offset < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        return false;
    }
    if ((offset & 3) != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_BUFFER_OFFSET_ALIGNMENT);
        return false;
    }
    const gles_context_buffer* buffer = context->buffers.bindings[GLES_BUFFER_DRAW_INDIRECT];
    if (buffer == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_INDIRECT_BUFFER);
        return false;
    }
    const uint64_t size = buffer->instance != nullptr ? buffer->size : 0;
    const uint64_t command = s.indexed != 0 ? kElementCommandSize : kArrayCommandSize;
    const uint64_t draws = path->indirect_draw_count;
    const uint64_t needed = (draws != 0 ? draws - 1 : 0) * path->indirect_stride + command;
    if (static_cast<uint64_t>(offset) > size || needed > size - static_cast<uint64_t>(offset)) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_RANGE_BEYOND_BUFFER);
        return false;
    }
    if (buffer->mapped != 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_BUFFER_MAPPED);
        return false;
    }
    if (s.indexed != 0 && gles_vao_element_buffer(context) == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_NO_INDEX_BUFFER);
        return false;
    }
    return true;
}

// The primitives the tessellator hands on: points in point mode, lines
// for isolines, triangles for triangles and quads.
uint32_t TessellatorPrimitive(const gles_program_view& view)
{
    return view.tess_point_mode != 0 ? GL_POINTS : view.tess_primitive_mode == 1 ? GL_LINES : GL_TRIANGLES;
}

// Tessellation and geometry against the draw mode.
bool StageChecks(gles_context* context, const gles_program_view& view, GLenum mode)
{
    const bool tessellation = mode == GL_PATCHES || (view.has_tess_control != 0 && view.has_tess_evaluation != 0);
    if (view.has_vertex == 0 || (!tessellation && view.has_geometry == 0)) {
        return true;
    }
    if (mode == GL_PATCHES && view.has_tess_evaluation == 0) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MODE_TESSELLATION_DISABLED);
        return false;
    }
    if (view.has_tess_evaluation != 0 && mode != GL_PATCHES) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MODE_TESSELLATION_ENABLED);
        return false;
    }
    if (view.has_geometry != 0) {
        uint32_t family = ModeFamily(mode);
        if (mode == GL_PATCHES) {
            family = view.tess_point_mode != 0 ? 1 : (view.tess_primitive_mode == 1 ? 2 : 8);
        }
        if (family != GeometryInputFamily(view.geometry_input)) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_GS_INPUT_MODE);
            return false;
        }
    }
    return true;
}

// Multiview.
bool ViewChecks(gles_context* context, gles_draw_call& call, const gles_program_view& view, bool tessellation)
{
    const uint32_t views = gles_draw_framebuffer_view_count(context);
    if (context->api_version == GLES_API_ES1) {
        call.view_count = views;
        return true;
    }
    if (view.has_vertex == 0) {
        return true;
    }
    const uint32_t declared = view.declared_views;
    if (views == 0 && declared == 1) {
        call.view_count = 0;
        return true;
    }
    gles_message_id refused = GLES_MESSAGE_NO_ERROR;
    if (view.has_geometry != 0) {
        refused = GLES_MESSAGE_MULTIVIEW_GEOMETRY;
    } else if (TransformFeedbackActive(context)) {
        refused = GLES_MESSAGE_MULTIVIEW_XFB;
    } else if (tessellation) {
        refused = GLES_MESSAGE_MULTIVIEW_TESSELLATION;
    } else if (views == 0 || views != declared) {
        refused = GLES_MESSAGE_MULTIVIEW_VIEW_COUNT;
    }
    if (refused != GLES_MESSAGE_NO_ERROR) {
        gles_set_error(context, GLES_ERROR_INVALID_OPERATION, refused);
        return false;
    }
    call.view_count = views;
    return true;
}

// The mode's code and the rounded count.  GL_PATCHES follows the
// tessellation evaluation stage.  False after recording an error.
bool DecodeMode(gles_context* context, const gles_program_view& view, gles_draw_request& s, uint32_t* primitives)
{
    const bool es1 = context->api_version == GLES_API_ES1;
    uint32_t vertices = 0;
    bool rounded = false;
    uint32_t code = 0;
    if (s.mode == GL_PATCHES && !es1) {
        vertices = gles_get_patch_vertices(context);
        if (vertices == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_OPERATION, GLES_MESSAGE_MODE_NOT_ACCEPTED);
            return false;
        }
        if (view.has_tess_evaluation == 0) {
            code = 1;
        } else if (view.tess_point_mode != 0) {
            code = 1;
            rounded = true;
        } else if (view.tess_primitive_mode == 1) {
            code = 4;
        } else if (view.tess_primitive_mode == 2 || view.tess_primitive_mode == 3) {
            code = 8;
            rounded = true;
        }
    } else {
        const bool known = s.mode < sizeof(kPrimitives) / sizeof(kPrimitives[0]) && kPrimitives[s.mode].code != 0 &&
                           (!es1 || s.mode <= kLastEs1Mode);
        if (!known) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_MODE_NOT_ACCEPTED);
            return false;
        }
        code = kPrimitives[s.mode].code;
        vertices = kPrimitives[s.mode].vertices;
        rounded = kPrimitives[s.mode].rounded;
    }
    auto count = static_cast<uint32_t>(s.count);
    const bool direct = s.indexed == 0 && s.indirect == 0;
    if (direct && rounded && vertices != 0) {
        count -= count % vertices;
    }
    if (direct && count < vertices) {
        count = 0;
    }
    // Patches count whole patches, whatever the tessellator makes of them.
    *primitives = s.mode == GL_PATCHES ? count / vertices : Primitives(s.mode, count, vertices);
    s.count = static_cast<GLsizei>(count);
    gles_draw_path* path = gles_draw_path_get(context);
    path->call.topology = code;
    return true;
}

// A fragment stage whose code reads its targets' colour gets it in the
// targets' encoding: with sRGB targets bound it runs a variant of the
// program built for them.  Once it no longer does (the targets changed,
// or the variant could not be made), the program's own stage comes back.
void SrgbTileLoad(gles_context* context, gles_draw_path* path, cframe_manager* manager)
{
    cstate_draw_state& state = path->state;
    const cpom_variant_entry* fragment = (cstate_pipeline_stage_flags(&state) & CSTATE_STAGE_BIT_FRAGMENT) != 0
                                             ? cstate_find_executable(&state, cstate_fragment_variant_key(&state))
                                             : nullptr;
    const bool loads_tile = fragment != nullptr && fragment->variant != nullptr &&
                            (fragment->variant->flags & CPOM_FLAGS_LOADS_TILE) != 0;
    uint32_t mask = 0;
    uint32_t rebuilt = 0;
    if (loads_tile && cframe_manager_srgb_target_mask(manager, &mask) != 0) {
        if (gles_recompile_fragment_srgb(context, mask) != 0) {
            state.srgb_variant = 1;
            rebuilt = 1;
        } else {
            CDBG_ERROR(CDBG_MODULE_GLES, "Recompile ldtile srgb failed!");
        }
    }
    if (state.srgb_variant != rebuilt) {
        if (cstate_program_state* program = cstate_current_program_state(context); program != nullptr) {
            cstate_mark_stage_dirty(program, kWholeProgramStage);
        }
        state.srgb_variant = 0;
        // The variant slot is filled only by a selection: without one the
        // next draw would still run the sRGB build.
        context->programs.variant = nullptr;
        context->programs.view_dirty = 1;
    }
}

// The output sizes and buffers of the tessellation and geometry
// stages.  The geometry record keeps the maximum output vertices after
// the primitive-code pair.
// Without either, a stage that reads its targets' colour may need its
// sRGB build.
bool StageSetup(gles_context* context, gles_draw_path* path, const gles_program_view& view, bool tessellation)
{
    const gles_draw_ops& ops = gles_draw_ops_current();
    cstate_draw_state& state = path->state;
    uint32_t last_output = ops.stage_output_size(context, view.vertex, 1);
    if (tessellation) {
        // The primitive codes the checks wrote stay: the geometry pass
        // after the tessellator still needs them.
        if (cstate_geometry_indices* record = GeometryRecord(state); record != nullptr) {
            const uint32_t codes[2] = {record->input_code, record->output_code};
            memset_s(state.geometry_record, kGeometryRecordBytes, 0, kGeometryRecordBytes);
            record->input_code = codes[0];
            record->output_code = codes[1];
        }
        state.mode = 0;
        last_output = ops.stage_output_size(context, view.tess_evaluation, 3);
        if (ops.prepare_tess_buffers(context, &view, view.has_geometry) == 0) {
            gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
            return false;
        }
    }
    if (view.has_geometry != 0) {
        if (cstate_geometry_indices* record = GeometryRecord(state); record != nullptr) {
            record->max_vertices = view.geometry_max_vertices;
        }
        if (ops.prepare_geometry_buffers(context, view.geometry, last_output / 4,
                                           ops.stage_output_size(context, view.geometry, 4)) == 0) {
            gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
            return false;
        }
    }
    if (!tessellation && view.has_geometry == 0) {
        SrgbTileLoad(context, path, path->call.frame_manager);
    }
    return true;
}

uint32_t DepthRangeMode(const cstate_draw_state& state)
{
    return state.clip_depth_mode == 1 && state.depth_order == 1 ? 2 : 1;
}

bool Trivial(bool enabled, uint32_t compare)
{
    return !enabled || compare == kCompareNever || compare == kCompareAlways;
}

}  // namespace

void gles_drawtex_attach_frame(gles_context* context, gles_draw_call* call, const gles_program_view* view)
{
    gles_framebuffer* fb = DrawFramebuffer(context);
    call->frame_manager = fb != nullptr ? fb->frame_manager : nullptr;
    context->draw_path->state.view_program = view->program_object_flag == 1 ? view->program_object : nullptr;
    if (call->frame_manager != nullptr) {
        cframe_fill_draw_state(call->frame_manager, call->record);
    }
}

gles_draw_path* gles_draw_path_get(gles_context* context)
{
    if (context->draw_path != nullptr) {
        return context->draw_path;
    }
    auto* path = static_cast<gles_draw_path*>(calloc(1, sizeof(gles_draw_path)));
    if (path == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_NO_MEMORY);
        return nullptr;
    }
    cstate_draw_state_init(context, &path->state);
    path->state.api = context->api_version;
    // The draws' blend descriptors are encoded from the context's per-buffer
    // blend state.
    static_assert(CBLEND_STATE_COUNT == sizeof(path->state.blend_targets) / sizeof(path->state.blend_targets[0]));
    for (uint32_t i = 0; i < CBLEND_STATE_COUNT; ++i) {
        path->state.blend_targets[i] = &context->blend_states[i];
    }
    path->call.view_count = 1;
    path->call.program_view = &path->view;
    path->call.record = cstate_draw_record_init(path->call.record_storage, sizeof(path->call.record_storage));
    path->view_dirty = 1;
    // A capture begun before the first draw counts into its stream.
    path->state.xfb_streams = static_cast<cstate_xfb_streams*>(context->draw_state.xfb_current_stream);
    path->state.xfb_state_block = context->draw_state.xfb_parameters_address;
    context->draw_path = path;
    return path;
}

void gles_draw_path_destroy(gles_context* context)
{
    gles_draw_path* path = context->draw_path;
    if (path == nullptr) {
        return;
    }
    gles_texture_slot_set_term(&path->texture_slots, &path->state);
    cstate_draw_state_term(&path->state);
    // The geometry values the context names live in the path.
    if (context->geometry_emulation == &path->geometry_emulation) {
        context->geometry_emulation = nullptr;
    }
    free(path);
    context->draw_path = nullptr;
}

// The reset every draw and dispatch starts with.
void gles_draw_call_reset(gles_draw_call* call)
{
    call->topology = 0;
    call->read_count = 0;
    call->write_count = 0;
    call->wait_count = 0;
    call->has_geometry = 0;
    call->stage_select = 0;
    call->view_count = 1;
    call->index_min = 0;
    call->index_max = 0;
    call->wants_kind3 = 0;
    // A dispatch's counts reach its built-in; none may outlive their own.
    call->groups_x = 0;
    call->groups_y = 0;
    call->groups_z = 0;
    call->record = cstate_draw_record_init(call->record_storage, sizeof(call->record_storage));
}

namespace {

void SubmitDraw(gles_context* context, gles_draw_request s)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    cstate_draw_state& state = path->state;
    gles_draw_call& call = path->call;
    const bool es2 = context->api_version == GLES_API_ES2;
    gles_framebuffer* fb = DrawFramebuffer(context);

    // A change between a degenerate and a normal depth range closes the
    // frame built under the other one.
    state.clip_depth_mode = context->state.depth_mode;
    state.depth_order = context->state.depth_order;
    const uint32_t needed = DepthRangeMode(state);
    if (state.viewport_depth_mode != 0 && state.viewport_depth_mode != needed && fb != nullptr) {
        // The closing frame keeps the range its viewports were built for.
        cframe_manager_set_depth_flag(fb->frame_manager, state.viewport_depth_mode != 1 ? 1 : 0);
        const int status = gles_framebuffer_flush(fb, 0);
        cframe_manager_set_depth_flag(fb->frame_manager, needed != 1 ? 1 : 0);
        if (status != 0) {
            gles_set_internal_error(context, status);
            return;
        }
    }
    // Only a complete draw framebuffer takes draws.
    if (fb == nullptr || gles_framebuffer_validate(fb, 1) != GL_FRAMEBUFFER_COMPLETE) {
        gles_set_error(context, GLES_ERROR_INVALID_FRAMEBUFFER_OPERATION, GLES_MESSAGE_INVALID_FRAMEBUFFER);
        return Stop(path);
    }
    // A fresh draw call, with the enables the builders read from the draw state.
    gles_draw_call_reset(&call);
    state.enable_bit6 = (context->state.enable_bits & kEnableBit6) != 0 ? 1 : 0;
    state.alpha_to_coverage = (context->state.enable_bits & GLES_BIT_SAMPLE_ALPHA_TO_COVERAGE) != 0 ? 1 : 0;
    state.coverage_check = fb->samples > 1 ? 1 : 0;
    // The program view is kept while the frame and the program stay.
    cframe_frame* frame = fb->frame_manager != nullptr ? cframe_manager_current_frame(fb->frame_manager) : nullptr;
    uint64_t frame_key = 0;
    if (frame != nullptr) {
        memcpy_s(&frame_key, sizeof(frame_key), &frame->memory, sizeof(frame->memory));
        state.frame = &frame->memory;
    }
    // glUseProgram, glBindProgramPipeline and glUseProgramStages mark the
    // context's view stale; the path's own mark covers its first draw.
    const bool reuse = es2 && state.program_changed == 0 && path->frame_key != 0 && path->frame_key == frame_key &&
                       path->view_dirty == 0 && context->programs.view_dirty == 0 && call.view_valid != 0;
    if (!reuse) {
        ops.current_program_view(context, &path->view);
        call.view_valid = 0;
        path->view_dirty = 0;
        context->programs.view_dirty = 0;
        if (path->frame_key != frame_key) {
            path->frame_key = frame_key;
        }
    }
    const gles_program_view& view = path->view;
    call.has_geometry = view.has_geometry;
    state.api = context->api_version;
    // An indexed draw needs a known index type, an array draw a first vertex of 0 or more.
    uint32_t size_code = 0;
    if (s.indexed != 0) {
        size_code = IndexSizeCode(s.type);
        if (size_code == 0) {
            gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_TYPE_NOT_ACCEPTED);
            return Stop(path);
        }
    } else if (s.first < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_FIRST_NEGATIVE);
        return Stop(path);
    }
    // IndirectChecks
    if (s.indirect != 0 && !IndirectChecks(context, path, s)) {
        return Stop(path);
    }
    // StageChecks: the program's stages against the mode.
    if (!StageChecks(context, view, s.mode)) {
        return Stop(path);
    }
    const bool tessellation = s.mode == GL_PATCHES || (view.has_tess_control != 0 && view.has_tess_evaluation != 0);
    if (view.has_geometry != 0) {
        const uint32_t pair[2] = {GeometryInputFamily(view.geometry_input), GeometryOutputCode(view.geometry_output)};
        if (cstate_geometry_indices* record = GeometryRecord(state); record != nullptr) {
            record->input_code = pair[0];
            record->output_code = pair[1];
        }
        // The emulation starts each draw from the stage's input primitive
        // and invocations, with no buffers.
        path->geometry = gles_geometry_record{};
        path->geometry.primitive_kind = pair[0];
        path->geometry.invocations = view.geometry_invocations;
    }
    // ViewChecks: what the program view itself refuses.
    if (!ViewChecks(context, call, view, tessellation)) {
        return Stop(path);
    }
    // A negative count is an invalid value.
    if (s.count < 0) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_COUNT_NEGATIVE);
        return Stop(path);
    }
    // DecodeMode: the primitive code, and the count made whole primitives.
    uint32_t primitives = 0;
    if (!DecodeMode(context, view, s, &primitives)) {
        return Stop(path);
    }
    const bool xfb = TransformFeedbackActive(context);
    const bool counted = PrimitivesCounted(context, xfb);
    // Discarded rasterisation with nothing counting its primitives.
    if ((context->state.enable_bits & GLES_BIT_RASTERIZER_DISCARD) != 0 && !counted) {
        return Stop(path);
    }
    // The primitive's state, then the framebuffer checks that may replace the framebuffer.
    gles_state_update_for_primitive(context, &call);
    gles_draw_record framebuffer_draw{};
    framebuffer_draw.program_yuv_output = -1;
    if (gles_draw_check_framebuffer(context, &framebuffer_draw) == 0) {
        return Stop(path);
    }
    fb = DrawFramebuffer(context);
    // The write state and the depth and stencil tests that pass everything.
    cstate_draw_record* record = call.record;
    gles_draw_record_take_write_state(context, record);
    const uint32_t enables = context->state.enable_bits;
    record->depth_trivial = Trivial((enables & GLES_BIT_DEPTH_TEST) != 0, context->state.depth_func) ? 1 : 0;
    const bool stencil = (enables & GLES_BIT_STENCIL_TEST) != 0;
    record->stencil_trivial = Trivial(stencil, gles_get_stencil_func(context, 0) - GL_NEVER) &&
                                      Trivial(stencil, gles_get_stencil_func(context, 1) - GL_NEVER)
                                  ? 1
                                  : 0;
    // An empty draw area with nothing counting the primitives draws nothing.
    const bool empty_area = (context->state.draw_mode_flags & GLES_DRAW_MODE_EMPTY_AREA) != 0;
    if (empty_area && !counted) {
        return Stop(path);
    }
    // The vertex stage the program must have.
    if (es2 && ops.program_check_vertex_stage(context, &view) == 0) {
        return Stop(path);
    }
    // A texture the draw both samples and renders into.
    if (ops.draw_check_texture_feedback(context, &call, 0) == 0) {
        return Stop(path);
    }
    // The program, or the fixed-function one of an ES1 context.
    if ((es2 ? ops.prepare_program(context, &call) : ops.fixed_prepare_program(context, &call)) == 0) {
        return Stop(path);
    }
    // Transform feedback: the captured primitives against the active mode and room.
    if (xfb && gles_transform_feedback_bindings_valid(context) != 0) {
        // The primitives captured are those of the last stage before the
        // rasterizer: the geometry stage's, else the tessellator's.
        const uint32_t captured = view.has_geometry != 0 ? gles_geometry_output_primitive(view.geometry_output)
                                  : s.mode == GL_PATCHES && view.has_tess_evaluation != 0
                                      ? TessellatorPrimitive(view)
                                      : s.mode;
        const uint64_t vertices =
            static_cast<uint64_t>(s.count) * static_cast<uint64_t>(s.instances > 0 ? s.instances : 1);
        if (gles_transform_feedback_check_draw(context, captured, vertices) == 0) {
            return Stop(path);
        }
        if (s.indexed != 0 || s.indirect != 0 || s.instances > 1 || tessellation || view.has_geometry != 0 ||
            IsStripLoopOrFan(call.topology)) {
            state.xfb_slow_path = 1;
        }
        if (gles_transform_feedback_push_resources(context, &call) == 0) {
            return Stop(path);
        }
    } else if (!xfb && state.xfb_was_active != 0) {
        state.xfb_was_active = 0;
        state.variants_dirty = 1;
    }
    // Nothing is left to draw once the count is whole primitives.
    if (s.count == 0) {
        return Stop(path);
    }
    // The draw call's counts.
    call.vertex_count = static_cast<uint32_t>(s.count);
    call.instance_count = static_cast<uint32_t>(s.instances);
    call.is_indirect = s.indirect;
    call.primitive_total = static_cast<uint32_t>(s.instances) * primitives;
    gles_drawtex_attach_frame(context, &call, &view);
    // StageSetup
    if (!StageSetup(context, path, view, tessellation)) {
        return Stop(path);
    }
    // Vertex streams: the index range of an indexed draw, then the arrays.
    uint8_t out_byte = 0;
    uint32_t range_start = s.start;
    uint32_t range_end = s.end;
    const bool restart = (enables & GLES_BIT_PRIMITIVE_RESTART_FIXED_INDEX) != 0;
    if (s.indexed != 0) {
        const uint32_t code = restart ? size_code + kRestartIndexCode : size_code;
        if (ops.prepare_element_vertices(context, &call, s.indices, s.count, code, &range_start, &range_end,
                                           s.range_given, s.instances, &out_byte, s.base_vertex, s.indirect) == 0) {
            return Stop(path);
        }
        TakeIndexRecord(context, path);
    } else if (ops.prepare_array_vertices(context, &call, s.first, s.count, s.instances, &out_byte, s.indirect) == 0) {
        return Stop(path);
    }
    gles_program_join_vertex_streams(context);
    // The indirect buffer (and the geometry stage's copy of it) in the draw's resources.
    gles_context_buffer* indirect_buffer = context->buffers.bindings[GLES_BUFFER_DRAW_INDIRECT];
    if (s.indirect != 0) {
        if (ops.buffer_use_in_draw(indirect_buffer, &call, 1, 0) == 0) {
            return Stop(path);
        }
        if (view.has_geometry != 0 && ops.buffer_use_in_draw(indirect_buffer, &call, 3, 0) == 0) {
            return Stop(path);
        }
    }
    // Queries and the built-in uniforms of an ES2/3 program.
    if (es2) {
        if (gles_draw_attach_queries(context) == 0 ||
            ops.prepare_builtin_uniforms(context, &call, &view,
                                           s.indexed != 0 ? range_start : static_cast<uint32_t>(s.first)) == 0) {
            return Stop(path);
        }
        call.view_valid = 1;
    }
    // A discarded draw accesses nothing.
    cstate_job_request request{};
    if ((xfb && empty_area) || (enables & GLES_BIT_RASTERIZER_DISCARD) != 0) {
        record->access_mask = 0;
        request.discard_only = 1;
    }
    // The job request the draw builders take.
    request.kind = CSTATE_JOB_APPLICATION_DRAW;
    request.app_draw = 1;
    request.topology = call.topology;
    request.base_vertex = s.base_vertex;
    request.stage_select = call.stage_select;
    request.view_count = static_cast<uint8_t>(call.view_count);
    request.multi_instance = call.multi_instance;
    request.context = context;
    if (s.instances > 0) {
        request.instance_count = static_cast<uint32_t>(s.instances);
        request.vertex_out_byte = out_byte;
    }
    if (view.has_tess_control != 0 && view.has_tess_evaluation != 0) {
        request.groups[0] = gles_get_patch_vertices(context);
    }
    if (s.indexed != 0) {
        request.first = call.index_min;
        request.last = call.index_max;
        request.index_count = static_cast<uint32_t>(s.count);
        request.index_size = size_code;
        request.restart_mode = restart ? kRestartMode : 0;
        request.indexed = 1;
    } else {
        request.first = static_cast<uint32_t>(s.first);
        request.last = static_cast<uint32_t>(s.first) + static_cast<uint32_t>(s.count) - 1u;
        request.direct_arrays = s.indirect == 0 ? 1 : 0;
    }
    if (s.indirect != 0) {
        request.indirect = 1;
        request.indirect_address =
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s.indices)) +
            gles_context_buffer_address(indirect_buffer);
        request.indirect_params[0] = path->indirect_stride;
        request.indirect_params[1] = path->indirect_draw_count;
    }
    // The frame word the builders gather in the draw state is the
    // frame's own: it starts empty with the frame's first draw, and the
    // frame manager keeps it after each draw.
    state.mode = 1;
    if (cframe_manager_get_fresh_frame(call.frame_manager) == 1) {
        cframe_manager_set_fresh_frame(call.frame_manager, 0);
        state.frame_word = 0;
    }
    int status = 0;
    if (es2 && view.program_object != nullptr) {
        status = ops.prepare_program_draw(&state, &request, record);
    } else {
        status = cstate_prepare_draw(&state, &request, record);
    }
    if (call.frame_manager != nullptr) {
        cframe_manager_set_frame_flag(call.frame_manager, state.frame_word);
        // The manager's one switch is its dithering (stored as a disable
        // byte): the frame dithers as the context did at its last draw, as
        // a clear passes it.
        cframe_manager_set_flag(call.frame_manager, (context->state.enable_bits & GLES_BIT_DITHER) != 0 ? 1 : 0);
        cframe_manager_mark_draw(call.frame_manager);
    }
    // A failed build records its internal error.
    if (status != 0) {
        gles_set_internal_error(context, status);
        return Stop(path);
    }
    record->is_indirect = s.indirect;
    record->xfb_active = xfb ? 1 : 0;
    record->vertex_total = static_cast<uint32_t>(s.count) * static_cast<uint32_t>(s.instances);
    // A geometry stage runs as a second pass over the draw's output.
    if (view.has_geometry != 0) {
        if (s.indirect != 0) {
            call.geometry_indirect_address = request.indirect_address + 4;
        }
        gles_geometry_context geometry{context, &call, &state, &view, 0,
                                       view.geometry_layout_kind == 1 ? &view.geometry_layout_count : nullptr};
        if (gles_draw_geometry_two_pass(&geometry) == 0) {
            return Stop(path);
        }
    }
    call.is_dispatch = 0;
    gles_draw_commit(context, &call);
    Stop(path);
}

}  // namespace

void gles_draw_submit(gles_context* context, const gles_draw_request& request)
{
    // One context at a time builds a draw of a program its share group
    // shares (see the program's draw mutex).
    gles_program_object* program =
        context->api_version == GLES_API_ES2 ? context->programs.current.program : nullptr;
    if (program != nullptr) {
        gles_object_retain(&program->header);
        pthread_mutex_lock(&program->draw_mutex);
    }
    SubmitDraw(context, request);
    if (program != nullptr) {
        pthread_mutex_unlock(&program->draw_mutex);
        gles_program_object_release(program);
    }
}
