// glDrawTex*OES: one screen-aligned quad drawn as an internal draw, its
// corners placed from the window rectangle, the viewport and the draw
// framebuffer's rotation, textured by every enabled unit.
#include <math.h>

#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/pso/cstate_vertex_inputs.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/draw/gles_draw.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_fixed_state.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/state/gles_fixed_hooks.h"
#include "gles/cstate/state/gles_state.h"
#include "gles/cstate/objects/texture/gles_texture.h"
#include "gles/cstate/objects/texture/gles_texture_units.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint64_t kPositionFormat = 0x58;
constexpr uint64_t kCoordFormat = 0x48;
constexpr uint32_t kPositionStride = 16;
constexpr uint32_t kCoordStride = 8;
constexpr uint32_t kPositionBytes = 64;
constexpr uint32_t kUnitBytes = 32;
constexpr uint8_t kDrawtexMode = 4;
constexpr uint32_t kExternalKind = 2;
constexpr float kFixedOne = 65536.0f;
constexpr uint32_t kRecordAlignLog2 = 5;

uint64_t Attribute(uint32_t stride, uint32_t offset, uint64_t format)
{
    return static_cast<uint64_t>(stride) | (static_cast<uint64_t>(offset) << 12) | (format << 24);
}

bool UnitSet(const uint32_t units[3], uint32_t unit)
{
    return ((units[unit / 32] >> (unit % 32)) & 1u) != 0;
}

float Ratio(float numerator, float denominator)
{
    return denominator != 0.0f ? numerator / denominator : 0.0f;
}

// The records a draw texture hands the internal-draw builder, in the
// frame's descriptor memory, which the GPU reads and which lives until the
// frame completes: the attribute table (position, then one entry per unit
// up to the highest in the set), the vertex block (positions, then one set
// of coordinates per unit in the set) and the one-entry vertex-buffer table
// naming the block.
struct DrawtexInputs {
    uint64_t* attributes;
    float* vertices;
    cstate_vbsharp* buffer;
    uint32_t attribute_count;
    uint32_t vertex_bytes;
};

// Carves the three records for the unit set: false without memory.
bool CarveInputs(cmem_chunk_list* arena, const uint32_t units[3], DrawtexInputs* out)
{
    int32_t highest = -1;
    uint32_t count = 0;
    for (uint32_t u = 0; u < GLES_DRAWTEX_MAX_UNITS; ++u) {
        if (UnitSet(units, u)) {
            highest = static_cast<int32_t>(u);
            ++count;
        }
    }
    out->attribute_count = static_cast<uint32_t>(highest + 2);
    out->vertex_bytes = kPositionBytes + kUnitBytes * count;
    const uint32_t table_bytes = out->attribute_count * static_cast<uint32_t>(sizeof(uint64_t));
    out->attributes = static_cast<uint64_t*>(cstate_desc_carve(arena, table_bytes, kRecordAlignLog2));
    out->vertices = static_cast<float*>(cstate_desc_carve(arena, out->vertex_bytes, kRecordAlignLog2));
    out->buffer = static_cast<cstate_vbsharp*>(cstate_desc_carve(arena, sizeof(cstate_vbsharp), kRecordAlignLog2));
    if (out->attributes == nullptr || out->vertices == nullptr || out->buffer == nullptr) {
        return false;
    }
    memset_s(out->attributes, table_bytes, 0, table_bytes);
    memset_s(out->vertices, out->vertex_bytes, 0, out->vertex_bytes);
    memset_s(out->buffer, sizeof(cstate_vbsharp), 0, sizeof(cstate_vbsharp));
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out->vertices));
    gles_block_store(*out->buffer, CSTATE_VBSHARP_ADDRESS_LOW, static_cast<uint32_t>(address));
    gles_block_store(*out->buffer, CSTATE_VBSHARP_ADDRESS_HIGH, static_cast<uint32_t>(address >> 32));
    gles_block_store(*out->buffer, CSTATE_VBSHARP_SIZE, out->vertex_bytes);
    return true;
}

// The attribute entries and each unit's coordinates, the k-th unit of the
// set in the k-th 32-byte slot after the positions; a unit outside the set
// keeps an entry with offset 0 so the streams stay numbered by unit.
void FillUnits(gles_context* context, const uint32_t units[3], const uint32_t external[3], const DrawtexInputs& in)
{
    const gles_draw_ops& ops = gles_draw_ops_current();
    in.attributes[0] = Attribute(kPositionStride, 0, kPositionFormat);
    uint32_t slot = 0;
    for (uint32_t u = 0; u + 1 < in.attribute_count; ++u) {
        uint64_t entry = Attribute(kCoordStride, 0, kCoordFormat);
        if (UnitSet(units, u)) {
            const uint32_t offset = kPositionBytes + kUnitBytes * slot;
            float coords[8] = {};
            ops.drawtex_unit_coords(context, UnitSet(external, u) ? kExternalKind : 0, u, coords);
            memcpy_s(&in.vertices[offset / sizeof(float)], in.vertex_bytes - offset, coords, sizeof(coords));
            entry = Attribute(kCoordStride, offset, kCoordFormat);
            ++slot;
        }
        in.attributes[u + 1] = entry;
    }
}

}  // namespace

void gles_drawtex_corners(float x, float y, float width, float height, const float viewport[4], uint32_t rotation,
                          uint32_t flip, float corners[4][2])
{
    const float vw = viewport[2] - viewport[0];
    const float vh = viewport[3] - viewport[1];
    const float ox = Ratio(2.0f * x, fabsf(vw)) - (vw != 0.0f ? 1.0f : 0.0f);
    const float oy = Ratio(2.0f * y, fabsf(vh)) - (vh != 0.0f ? 1.0f : 0.0f);
    const bool turned = rotation == 1 || rotation == 3;
    const float a = Ratio(2.0f * width, turned ? vh : vw);
    const float b = Ratio(2.0f * height, turned ? vw : vh);
    // Corner order: (X, Y), (X, Y+B), (X+A, Y), (X+A, Y+B) before the
    // rotation and flip.
    const float base[4][2] = {{ox, oy}, {ox, oy + b}, {ox + a, oy}, {ox + a, oy + b}};
    for (uint32_t i = 0; i < 4; ++i) {
        const float cx = base[i][0];
        const float cy = base[i][1];
        float px = 0.0f;
        float py = 0.0f;
        switch (rotation) {
        case 0:
            px = cx;
            py = flip != 0 ? -cy : cy;
            break;
        case 2:
            px = -cx;
            py = flip != 0 ? cy : -cy;
            break;
        case 1:
            px = -cy;
            py = flip != 0 ? -cx : cx;
            break;
        case 3:
            px = cy;
            py = flip != 0 ? cx : -cx;
            break;
        default:
            break;
        }
        corners[i][0] = px;
        corners[i][1] = py;
    }
}

void gles_drawtex_units(gles_context* context, uint32_t units[3], uint32_t external[3])
{
    // The enable sets of the 2D and the external target; an OpenGL ES 1.1
    // context has eight units, so only the sets' first words can be set.
    uint32_t planar[3] = {};
    uint32_t outside[3] = {};
    gles_fixed_hook_get_target_units(context, GLES_TEXTURE_KIND_2D, planar);
    gles_fixed_hook_get_target_units(context, GLES_TEXTURE_KIND_EXTERNAL, outside);
    uint32_t live_planar = 0;
    uint32_t live_outside = 0;
    gles_texture_units_mask(context, GLES_TEXTURE_KIND_2D, planar[0], &live_planar);
    gles_texture_units_mask(context, GLES_TEXTURE_KIND_EXTERNAL, outside[0], &live_outside);
    units[0] = live_planar | live_outside;
    external[0] = live_outside;
    for (uint32_t i = 1; i < 3; ++i) {
        units[i] = 0;
        external[i] = 0;
    }
}

void gles_drawtex_unit_coords(gles_context* context, uint32_t kind, uint32_t unit, float coords[8])
{
    gles_texture_crop_coords(context, kind == kExternalKind ? GLES_TEXTURE_KIND_EXTERNAL : GLES_TEXTURE_KIND_2D, unit,
                             coords);
}

void gles_draw_texture(gles_context* context, float x, float y, float z, float width, float height)
{
    gles_draw_path* path = gles_draw_path_get(context);
    if (path == nullptr) {
        return;
    }
    gles_draw_call& call = path->call;
    gles_draw_call_reset(&call);
    if (width <= 0.0f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_WIDTH_NOT_POSITIVE);
        return;
    }
    if (height <= 0.0f) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_HEIGHT_NOT_POSITIVE);
        return;
    }
    const gles_draw_ops& ops = gles_draw_ops_current();
    // The rectangle is drawn as points are: the raster state leaves the
    // line and triangle classes.
    gles_state_reset_primitive(context, &call);
    gles_draw_record framebuffer_draw{};
    framebuffer_draw.program_yuv_output = -1;
    if (gles_draw_check_framebuffer(context, &framebuffer_draw) == 0) {
        return;
    }
    cstate_draw_record* record = call.record;
    gles_draw_record_take_write_state(context, record);
    if (ops.draw_check_texture_feedback(context, &call, 0) == 0 || ops.fixed_prepare_drawtex(context) == 0) {
        return;
    }
    // The texture units the draw samples.
    uint32_t units[3] = {};
    uint32_t external[3] = {};
    ops.drawtex_units(context, units, external);
    // The draw framebuffer's current frame comes first: the records are
    // carved from its memory, which the GPU reads and which the frame
    // keeps until it completes.
    gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    cframe_frame* frame =
        fb != nullptr && fb->frame_manager != nullptr ? cframe_manager_current_frame(fb->frame_manager) : nullptr;
    if (frame == nullptr) {
        gles_set_internal_error(context, GLES_STATUS_FAILED);
        return;
    }
    // The vertex and unit records carved from that frame.
    DrawtexInputs inputs{};
    if (!CarveInputs(frame->arenas.uses[CSTATE_FRAME_USE_PRIMARY].list, units, &inputs)) {
        gles_set_internal_error(context, GLES_STATUS_GPU_MEMORY);
        return;
    }
    // The internal draw's job request.
    cstate_job_request request{};
    request.kind = CSTATE_JOB_INTERNAL_DRAW;
    request.instance_count = 1;
    request.vertex_buffer_count = inputs.attribute_count;
    request.vertex_inputs = inputs.attributes;
    request.vertex_buffer = inputs.buffer;
    request.context = context;
    request.internal_mode = kDrawtexMode;
    request.internal_flag_a = 0;
    request.internal_flag_b = 1;
    for (uint32_t i = 0; i < request.vertex_buffer_count && i < CSTATE_VERTEX_INPUTS; ++i) {
        // Four components for the position, two per unit; every stream
        // reads buffer 0, so the mapping stays 0.
        cstate_vib_field_setters[CSTATE_VERTEX_INPUTS + i](reinterpret_cast<uint8_t*>(&request.target_sizes),
                                                           i == 0 ? 4u : 2u);
    }
    // FillUnits
    FillUnits(context, units, external, inputs);
    // The quad's corners and depth in the viewport.
    const gles_state& s = context->state;
    const float viewport[4] = {static_cast<float>(s.viewport[0]), static_cast<float>(s.viewport[1]),
                               static_cast<float>(s.viewport[2]), static_cast<float>(s.viewport[3])};
    float corners[4][2];
    gles_drawtex_corners(x, y, width, height, viewport, fb->orientation, fb->y_flip, corners);
    const float depth = z <= 0.0f ? s.depth_near : (z >= 1.0f ? s.depth_far : s.depth_near + z * s.depth_difference);
    for (uint32_t i = 0; i < 4; ++i) {
        float* vertex = &inputs.vertices[4 * i];
        vertex[0] = corners[i][0];
        vertex[1] = corners[i][1];
        vertex[2] = depth;
        vertex[3] = 1.0f;
    }
    // The draw framebuffer's frame is the draw's target.
    path->state.frame = &frame->memory;
    gles_drawtex_attach_frame(context, &call, &path->view);
    // cstate_prepare_draw
    const int status = cstate_prepare_draw(&path->state, &request, record);
    if (status != 0) {
        gles_set_internal_error(context, status);
        return;
    }
    record->vertex_total = 4;
    call.is_dispatch = 0;
    gles_draw_commit(context, &call);
}

void gles_draw_texf_oes(gles_context* context, GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height)
{
    gles_draw_texture(context, x, y, z, width, height);
}

void gles_draw_texi_oes(gles_context* context, GLint x, GLint y, GLint z, GLint width, GLint height)
{
    gles_draw_texture(context, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                      static_cast<float>(width), static_cast<float>(height));
}

void gles_draw_texs_oes(gles_context* context, GLshort x, GLshort y, GLshort z, GLshort width, GLshort height)
{
    gles_draw_texi_oes(context, x, y, z, width, height);
}

void gles_draw_texx_oes(gles_context* context, GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height)
{
    gles_draw_texture(context, static_cast<float>(x) / kFixedOne, static_cast<float>(y) / kFixedOne,
                      static_cast<float>(z) / kFixedOne, static_cast<float>(width) / kFixedOne,
                      static_cast<float>(height) / kFixedOne);
}

void gles_draw_texfv_oes(gles_context* context, const GLfloat* coords)
{
    if (coords == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_draw_texf_oes(context, coords[0], coords[1], coords[2], coords[3], coords[4]);
}

void gles_draw_texiv_oes(gles_context* context, const GLint* coords)
{
    if (coords == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_draw_texi_oes(context, coords[0], coords[1], coords[2], coords[3], coords[4]);
}

void gles_draw_texsv_oes(gles_context* context, const GLshort* coords)
{
    if (coords == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_draw_texs_oes(context, coords[0], coords[1], coords[2], coords[3], coords[4]);
}

void gles_draw_texxv_oes(gles_context* context, const GLfixed* coords)
{
    if (coords == nullptr) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_INPUT_NULL);
        return;
    }
    gles_draw_texx_oes(context, coords[0], coords[1], coords[2], coords[3], coords[4]);
}
