// Built-in pass draws.  A pass draw samples its source through a texture
// slot record of its own, bound on unit 0 of the manager's draw state for
// the time of the descriptor build; the texture instance behind it is kept
// by the render list until the frame has read it.
#include "gles/cframe/passes/cframe_pass_builder.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/builtin/cframe_builtin_cache.h"
#include "gles/cframe/jobs/cframe_descriptors.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cobj/cobj_surface.h"
#include "gles/cobj/cobj_texture.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cframe/passes/cframe_builtin_clear.h"
#include "gles/cframe/passes/cframe_frame_shader.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/pso/cstate_stage_textures.h"
#include "gles/cstate/objects/texture/gles_texture_slots.h"
#include "umd/utils/core/layout.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kSourceUnit = 0;
// The raster byte of a pass draw: bit 4 unless colour target 0 has two
// planes, bits 0 and 1 with the pass flag.
constexpr uint8_t kRasterPassBits = 0x13;
constexpr uint8_t kRasterSingleSurface = 0x10;
constexpr uint8_t kRasterPassFlag = 0x03;
// Vertex inputs of the quad: the positions, then the vertex data of four
// components.
constexpr uint32_t kQuadInputs = 2;
constexpr uint32_t kFourComponents = 3;
// Load modes of internal draws: the depth and the stencil of the pass come
// from its program; a colour pass loads nothing.
constexpr uint8_t kNoLoad = 4;
constexpr uint8_t kAllStencilBits = 0xFF;
// Pass sources are single-sampled: the copy reads sample layout 0.
constexpr uint32_t kSingleSampleLayout = 0;
constexpr uint32_t kSingleSampleSource = 0;
constexpr uint8_t kSourceMultisampled = 0;

// Every bind of a source is new to the stage's texture tables.
std::atomic<uint32_t> g_source_generation{1};

void destroy_source(cstate_refcounted* self)
{
    free(CONTAINER_OF(self, gles_texture_slot, view.header));
}

// The source sampled on unit 0: a texture over the layer of the source
// instance that the pass reads, kept by the render list, described in a
// slot record bound to the unit.
int bind_source(cframe_manager* manager, cframe_builtin_draw_state* own, cobj_surface_instance* source,
                uint32_t layer, gles_texture_slot** out)
{
    *out = nullptr;
    cobj_texture_instance* built = nullptr;
    if (cframe_bind_preload_texture(manager, source, kSourceMultisampled, layer, &built) != 0) {
        return GLES_STATUS_GPU_MEMORY;
    }
    auto* record = static_cast<gles_texture_slot*>(calloc(1, sizeof(gles_texture_slot)));
    if (record == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    record->view.header = {destroy_source, 1};
    for (uint32_t p = 0; p < CSTATE_VIEW_PLANES; ++p) {
        memcpy_s(record->view.tsharp[p], sizeof(record->view.tsharp[p]), built->descriptors[p],
                 sizeof(built->descriptors[p]));
    }
    record->view.format = built->format;
    record->view.kind = GLES_TEXTURE_VIEW_KIND_IMAGE;
    gles_texture_slot_format_row(built->format, &record->row);
    record->view.hw_row = &record->row;
    cframe_sampler_init_internal(record->sampler.ssharp);
    record->generation = g_source_generation.fetch_add(1, std::memory_order_relaxed);
    cstate_bind_resource(&own->state, kSourceUnit, &record->view.header);
    cstate_link_binding(&own->state, kSourceUnit, &record->sampler.binding);
    *out = record;
    return 0;
}

void unbind_source(cframe_builtin_draw_state* own, gles_texture_slot* record)
{
    if (record == nullptr) {
        return;
    }
    cstate_link_binding(&own->state, kSourceUnit, nullptr);
    // The slot's reference goes; the record's own is the last.
    cstate_bind_resource(&own->state, kSourceUnit, nullptr);
    destroy_source(&record->view.header);
}

}  // namespace

void* cstate_pass_builtin_program(cframe_manager* manager, uint32_t kind, uint32_t index, uint32_t, uint32_t)
{
    cframe_builtin_cache* cache = &manager->builtin_cache;
    const uint32_t layout = kSingleSampleLayout;
    switch (kind) {
    case CFRAME_PASS_COLOUR:
    case CFRAME_PASS_REDRAW: {
        if (index >= CFRAME_COLOUR_ATTACHMENTS) {
            return nullptr;
        }
        cframe_target_description description{};
        cframe_describe_layer(&description, &manager->attachments, 0);
        cobj_format formats[CFRAME_COLOUR_ATTACHMENTS] = {};
        for (uint32_t i = 0; i < CFRAME_COLOUR_ATTACHMENTS; ++i) {
            formats[i] = description.slots[i].format;
        }
        return cframe_builtin_get_copy(cache, formats, layout, kSingleSampleSource, 1u << index, 0, 0, 0);
    }
    case CFRAME_PASS_DEPTH:
        return cframe_builtin_get_depth_copy(cache, layout, kSingleSampleSource);
    case CFRAME_PASS_STENCIL:
        return cframe_builtin_get_stencil_copy(cache, layout, kSingleSampleSource);
    default: {
        // No built-in text writes depth and stencil from one source.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) {
            CDBG_ERROR(CDBG_MODULE_CFRAME, "no built-in program draws pass kind %u", kind);
        }
        return nullptr;
    }
    }
}

int cstate_pass_prepare_draw(cframe_manager* manager, void* program, const cframe_pass_draw* pass,
                             cstate_draw_record* draw)
{
    cframe_builtin_draw_state* own = cframe_builtin_draw_state_of(manager);
    if (own == nullptr || program == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    const cframe_target_description* description = pass->description;
    cstate_draw_state& state = own->state;
    const uint32_t kind = pass->kind;
    uint8_t raster = static_cast<uint8_t>(state.front_face_byte & ~kRasterPassBits);
    raster |= cframe_format_is_two_plane_yuv(description->slots[0].format) != 0 ? 0 : kRasterSingleSurface;
    raster |= pass->pass_flag != 0 ? kRasterPassFlag : 0;
    state.front_face_byte = raster;

    cframe_builtin_draw_state_rebind(own, manager->frame);
    int status = cframe_builtin_bind_program(own, static_cast<cpom_program_instance*>(program));
    if (status != 0) {
        return status;
    }

    // The viewport covers the layer; the scissor ends with the pass.
    const uint32_t width = description->width;
    const uint32_t height = description->height;
    own->viewport.rect[0] = 0.0f;
    own->viewport.rect[1] = 0.0f;
    own->viewport.rect[2] = static_cast<float>(width);
    own->viewport.rect[3] = static_cast<float>(height);
    own->viewport.depth_min = 0.0f;
    own->viewport.depth_max = 1.0f;
    own->viewport.render[0] = 0;
    own->viewport.render[1] = 0;
    own->viewport.render[2] = static_cast<uint16_t>(pass->rect.x1 < width ? pass->rect.x1 : width);
    own->viewport.render[3] = static_cast<uint16_t>(pass->rect.y1 < height ? pass->rect.y1 : height);

    cframe_clear_attachments targets{};
    targets.sample_code = description->sample_code;
    targets.count = description->colour_count != 0 ? description->colour_count : 1u;
    for (uint32_t i = 0; i < CFRAME_CLEAR_TARGETS; ++i) {
        targets.formats[i] = description->slots[i].format;
        cblend_state_set_dither_disable(&own->blends[i], 1);
        cblend_state_set_color_mask(&own->blends[i], 0xF);
        cblend_state_set_target_flag(&own->blends[i], 0);
    }
    cframe_builtin_set_targets(own, &targets);
    state.target_mask = kind == CFRAME_PASS_COLOUR ? 1u << pass->index : 0u;

    gles_texture_slot* source = nullptr;
    if (pass->source != nullptr) {
        status = bind_source(manager, own, pass->source, pass->source_layer, &source);
        if (status != 0) {
            return status;
        }
    }

    const cframe_quad_vertices& quad = pass->quad;
    cstate_job_request job{};
    job.kind = CSTATE_JOB_INTERNAL_DRAW;
    job.instance_count = 1;
    job.vertex_buffer_count = kQuadInputs;
    job.vertex_inputs = reinterpret_cast<const uint64_t*>(quad.attribute);
    job.vertex_buffer = quad.buffer_record;
    job.target_sizes = (quad.with_depth != 0 ? 2u : 1u) | (kFourComponents << 2);
    const bool depth = kind == CFRAME_PASS_DEPTH || kind == CFRAME_PASS_DEPTH_STENCIL;
    const bool stencil = kind == CFRAME_PASS_STENCIL || kind == CFRAME_PASS_DEPTH_STENCIL;
    job.internal_settings[CSTATE_INTERNAL_DEPTH_WRITE] = depth ? 1 : 0;
    job.internal_settings[CSTATE_INTERNAL_STENCIL_WRITE] = stencil ? 1 : 0;
    job.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_FRONT] = kAllStencilBits;
    job.internal_settings[CSTATE_INTERNAL_STENCIL_MASK_BACK] = kAllStencilBits;
    job.internal_mode = depth || stencil ? static_cast<uint8_t>(kind) : kNoLoad;
    const uint32_t first_job = draw->job_count;
    status = cstate_prepare_draw(&state, &job, draw);
    unbind_source(own, source);
    if (status != 0) {
        return status;
    }
    // The frame takes a draw's work from its layer entries.
    return cframe_draw_file_jobs(draw, first_job);
}

const cframe_pass_builder cstate_pass_builder = {
    nullptr, nullptr, nullptr, nullptr, nullptr, cstate_pass_builtin_program, cstate_pass_prepare_draw,
};
