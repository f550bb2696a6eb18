// The built-in clear draw.  Its draw state belongs to one frame manager and
// is used only by the thread that flushes that manager's frames; the frame
// memory behind its cached descriptors changes between frames, so every
// clear marks them stale.
#include "gles/cframe/passes/cframe_builtin_clear.h"

#include <stdlib.h>
#include <string.h>

#include "gles/base/cdbg.h"
#include "gles/base/gles_status.h"
#include "gles/cframe/cframe_frame.h"
#include "gles/cframe/cframe_manager.h"
#include "gles/cframe/builtin/cframe_pass_draw.h"
#include "gles/cframe/jobs/cframe_snapshot.h"
#include "gles/cpom/cpom_instance.h"
#include "gles/cpom/cpom_pipeline.h"
#include "gles/cframe/passes/cframe_frame_shader.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "umd/utils/secure/securec.h"

namespace {

// Clears attachments by drawing a quad through the normal draw path, with a draw state kept by the
// frame manager and created on first use. clear_pass turns the manager's clear values and the
// draw's write mask into a request, and cframe_builtin_clear writes the quad into frame memory and
// records draws for each target that takes part. Every such target gets its own program, colour
// uniform and blend mask, all set on the one shared state just before its draws are prepared. The
// state holds pointers into itself, so it must stay at one address from init to term. The table at
// the end exposes the clear, the release and the frame shader setup.
constexpr uint32_t kQuadUse = 7;
constexpr uint32_t kRecordUse = 0;
constexpr uint64_t kQuadAlign = 16;
constexpr uint64_t kRecordAlign = 32;
constexpr uint64_t kVertexBufferBytes = 32;
constexpr uint64_t kVertexInputBytes = 8;
// The component mask has four bits for each of eight colour targets in bits 0 to 31, stencil in
// bits 32 to 39 and depth in bit 40.
constexpr uint64_t kDepthBit = 1ull << 40;
constexpr uint64_t kStencilBits = 0xFFull << 32;
constexpr uint32_t kViewsWrittenApart = 6;
constexpr uint32_t kTargetSizeFourComponents = 3;
constexpr uint8_t kNoLoad = 4;
constexpr float kCorner = 1.0f;

uint8_t* carve(cframe_frame* frame, uint32_t use, uint64_t size, uint64_t alignment)
{
    return cframe_frame_arena_alloc_zeroed(frame, use, size, static_cast<uint32_t>(alignment));
}

// Drops whatever the state cached from an earlier frame and marks every group dirty, so the next
// draw rebuilds its descriptors in the given frame's memory. With a null frame the state has no
// memory to build in until it is marked again with a real one.
void mark_stale(cframe_builtin_draw_state* own, cframe_frame* frame)
{
    cstate_draw_state& state = own->state;
    state.frame = frame != nullptr ? &frame->memory : nullptr;
    state.frame_key = 0;
    state.cached_block_a = nullptr;
    state.cached_block_b = nullptr;
    for (uint16_t& mask : state.group_dirty) {
        mask = CSTATE_GROUP_ALL;
    }
}

// Links state and viewport in both directions. A foreign viewport block is unlinked first;
// otherwise its user pointer would go on naming this state, and a group reset made through that
// block would dirty the wrong one.
void use_own_viewport(cframe_builtin_draw_state* own)
{
    cstate_draw_state& state = own->state;
    if (state.viewport != nullptr && state.viewport != &own->viewport) {
        static_cast<gles_viewport_block*>(state.viewport)->user = nullptr;
    }
    state.viewport = &own->viewport;
    own->viewport.user = &state;
}

// Single-sampled is 0 here, not 1: code 0 and unknown codes both give 0.
uint32_t samples_of(uint32_t code)
{
    return code == 1 ? 2u : code == 2 ? 4u : 0u;
}

// The pieces of frame memory shared by all draws of one clear: the vertices, the record that
// points to them and the vertex input word. The frame arena owns them, so nothing here frees them.
struct clear_buffers {
    uint8_t* quad;
    uint8_t* vertex_buffer;
    uint64_t* vertex_input;
};

// The clear depth is the z of each vertex with w = 1, so the perspective divide leaves it
// unchanged. A failure can leave some pieces carved; they stay with the frame arena.
int write_quad(cframe_frame* frame, float depth, clear_buffers* out)
{
    out->quad = carve(frame, kQuadUse, CFRAME_CLEAR_QUAD_BYTES, kQuadAlign);
    out->vertex_buffer = carve(frame, kRecordUse, kVertexBufferBytes, kRecordAlign);
    out->vertex_input = reinterpret_cast<uint64_t*>(carve(frame, kRecordUse, kVertexInputBytes, kRecordAlign));
    if (out->quad == nullptr || out->vertex_buffer == nullptr || out->vertex_input == nullptr) {
        return GLES_STATUS_GPU_MEMORY;
    }
    // A strip over the whole viewport at the clear depth.
    const float vertices[4][4] = {{-kCorner, kCorner, depth, 1.0f},
                                  {kCorner, kCorner, depth, 1.0f},
                                  {-kCorner, -kCorner, depth, 1.0f},
                                  {kCorner, -kCorner, depth, 1.0f}};
    // Copies 4 vertices of 4 floats, 64 bytes; the checked copy fails if the quad's allocation
    // size were ever set below that.
    if (memcpy_s(out->quad, CFRAME_CLEAR_QUAD_BYTES, vertices, sizeof(vertices)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
        return GLES_STATUS_GPU_MEMORY;
    }
    // The record comes zeroed from the arena, so only the address and size fields need writing.
    cframe_job_put(out->vertex_buffer, CFRAME_BUFFER_ADDRESS, reinterpret_cast<uint64_t>(out->quad));
    cframe_job_put(out->vertex_buffer, CFRAME_BUFFER_SIZE, CFRAME_CLEAR_QUAD_BYTES);
    *out->vertex_input = CFRAME_CLEAR_VERTEX_INPUT;
    return 0;
}

}  // namespace

// Keeps between 1 and CFRAME_CLEAR_TARGETS targets, so a clear of depth alone still has target 0
// to draw with. A two-plane format in slot 0 forces a single target.
void cframe_builtin_set_targets(cframe_builtin_draw_state* own, const cframe_clear_attachments* attachments)
{
    cstate_draw_state& state = own->state;
    uint32_t count = attachments->count != 0 ? attachments->count : 1u;
    count = count < CFRAME_CLEAR_TARGETS ? count : CFRAME_CLEAR_TARGETS;
    if (cobj_format_has_two_planes(&attachments->formats[0]) != 0) {
        count = 1;
    }
    state.target_count = count;
    const int32_t samples = static_cast<int32_t>(samples_of(attachments->sample_code));
    for (uint32_t i = 0; i < count; ++i) {
        // The format is copied into the state and the target points at that copy, so the caller's
        // attachments need not outlive the call.
        state.target_words[i] = attachments->formats[i];
        state.targets[i].format = &state.target_words[i];
        state.targets[i].samples = samples;
    }
    // One bit per target in use: a count of 3 gives 7. Entries past the count keep old contents
    // and are masked out.
    const uint32_t mask = (1u << count) - 1u;
    if (state.target_mask != mask) {
        state.target_mask = mask;
    }
}

namespace {

// Writes the colour once per view as raw words, without conversion, so integer and float clear
// values both keep their bits. View counts of 0 or above 6 write one copy, which also keeps the
// loop inside values; 2 views store 32 bytes. A program without the uniform is left as it is.
void store_colour(cpom_program_instance* instance, const cpom_uniform* uniform, const uint32_t colour[4],
                  uint32_t view_count)
{
    if (uniform == nullptr) {
        return;
    }
    uint32_t values[kViewsWrittenApart * 4];
    const uint32_t copies = view_count >= 1 && view_count <= kViewsWrittenApart ? view_count : 1u;
    for (uint32_t v = 0; v < copies; ++v) {
        memcpy(values + 4 * v, colour, 4 * sizeof(uint32_t));
    }
    cpom_uniform_store(instance, uniform, CPOM_CONVERT_NONE, copies * 4 * sizeof(uint32_t), values);
}

}  // namespace

// Wraps the program instance in a new pipeline and makes it the state's program only if linking
// succeeds; after a failed link the previous program stays bound.
int cframe_builtin_bind_program(cframe_builtin_draw_state* own, cpom_program_instance* instance)
{
    cctx_context* context = own->cache->owner;
    cpom_pipeline* pipeline = cpom_pipeline_create(context);
    if (pipeline == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    cpom_pipeline_attach_program(pipeline, instance);
    const int status = cpom_pipeline_link_stages(pipeline);
    if (status == 0) {
        cstate_set_program(&own->state, reinterpret_cast<cstate_refcounted*>(&pipeline->header));
    }
    // Gives up the reference from creation on both paths, so from here on the pipeline lives only
    // through the references others hold.
    cpom_pipeline_release(pipeline);
    return status;
}

namespace {

// Builds one job from scratch for each draw. The depth and stencil switches come from the whole
// request mask, so when several colour targets are cleared each target's draw writes the same
// depth and stencil values again.
void fill_request(cstate_job_request* job, const cframe_clear_request* request, const clear_buffers& buffers,
                  uint32_t view_count, bool constant_colour)
{
    *job = cstate_job_request{};
    job->kind = CSTATE_JOB_INTERNAL_DRAW;
    job->instance_count = 1;
    job->view_count = static_cast<uint8_t>(view_count);
    job->vertex_buffer_count = 1;
    job->vertex_inputs = buffers.vertex_input;
    job->binning_mapping = 0;
    job->vertex_buffer = buffers.vertex_buffer;
    job->target_sizes = kTargetSizeFourComponents;
    uint8_t* settings = job->internal_settings;
    settings[CSTATE_INTERNAL_DEPTH_WRITE] = (request->mask & kDepthBit) != 0 ? 1 : 0;
    settings[CSTATE_INTERNAL_STENCIL_WRITE] = (request->mask & kStencilBits) != 0 ? 1 : 0;
    settings[CSTATE_INTERNAL_STENCIL_MASK_FRONT] = static_cast<uint8_t>(request->stencil_write_masks[0]);
    settings[CSTATE_INTERNAL_STENCIL_MASK_BACK] = static_cast<uint8_t>(request->stencil_write_masks[1]);
    settings[CSTATE_INTERNAL_STENCIL_REFERENCE] = request->stencil;
    settings[CSTATE_INTERNAL_CONSTANT_COLOUR] = constant_colour ? 1 : 0;
    // Only colour 0 goes into the settings, because the constant colour switch is set only for
    // target 0 of a single-target clear; the other colours travel through the uniform.
    memcpy(settings + CSTATE_INTERNAL_COLOUR, request->colours[0], sizeof(request->colours[0]));
    // Looks at the four channels of colour 0 only, so it is 0 for a clear of depth, stencil or
    // other targets.
    job->internal_flag_a = (request->mask & 0xFu) != 0 ? 1 : 0;
    job->internal_mode = kNoLoad;
}

}  // namespace

// Also dirties the bindings group of the state linked to the viewport, which need not be the state
// passed in. Group numbers out of range are ignored.
void cframe_draw_state_reset_group(cstate_draw_state* state, uint32_t group)
{
    if (group >= CFRAME_DRAW_STATE_GROUPS) {
        return;
    }
    cstate_forget_stage_tables(state, group);
    if (state->viewport != nullptr) {
        auto* linked = static_cast<cstate_draw_state*>(static_cast<gles_viewport_block*>(state->viewport)->user);
        if (linked != nullptr) {
            linked->group_dirty[CSTATE_GROUP_BINDINGS] = CSTATE_GROUP_ALL;
        }
    }
}

// Zeroes the memory without releasing anything, so it is meant for fresh or terminated storage.
// The blend states live inside own and the state only points at them.
void cframe_builtin_draw_state_init(cframe_builtin_draw_state* own, cframe_frame* frame, cframe_builtin_cache* cache,
                                    cctx_context* context)
{
    memset(own, 0, sizeof(*own));
    cstate_draw_state_init(nullptr, &own->state);
    mark_stale(own, frame);
    own->cache = cache;
    for (uint32_t i = 0; i < CFRAME_CLEAR_TARGETS; ++i) {
        cblend_state_init(&own->blends[i], context, nullptr);
        own->state.blend_targets[i] = &own->blends[i];
    }
    // Has to precede the group resets, which reach the state to dirty through the viewport's user
    // pointer.
    use_own_viewport(own);
    for (uint32_t group = 0; group < CFRAME_DRAW_STATE_GROUPS; ++group) {
        cframe_draw_state_reset_group(&own->state, group);
    }
    own->viewport.depth_min = 0.0f;
    own->viewport.depth_max = 1.0f;
    own->default_flag_one = 1;
    // Read only after the blend states are set up, as it is taken from the first one.
    own->blend_word = cblend_state_get_packed_word(&own->blends[0]);
    own->program.stage_info = gles_program_stage_info;
    own->program.user = &own->stage_infos;
    own->state.draw_program = &own->program;
}

// The draw state goes first because it points at the blend states and the draw program stored
// beside it. The storage itself is left to the caller.
void cframe_builtin_draw_state_term(cframe_builtin_draw_state* own)
{
    cstate_draw_state_term(&own->state);
    own->state.draw_program = nullptr;
    gles_stage_info_cache_term(&own->stage_infos);
    for (cblend_state& blend : own->blends) {
        cblend_state_release(&blend);
    }
}

// Records draws_per_target draws for every target with channels in the mask. On success the
// request's mask becomes 0 and the draw takes over the rectangle and write mask; on failure both
// steps are skipped, though draws prepared earlier may already be in the record.
int cframe_builtin_clear(cframe_builtin_draw_state* own, cframe_clear_request* request, cframe_frame* frame,
                         cstate_draw_record* draw, uint32_t draws_per_target,
                         const cframe_clear_attachments* attachments, uint32_t view_count)
{
    mark_stale(own, frame);
    cframe_builtin_set_targets(own, attachments);
    own->viewport.rect[0] = static_cast<float>(request->viewport[0]);
    own->viewport.rect[1] = static_cast<float>(request->viewport[1]);
    own->viewport.rect[2] = static_cast<float>(request->viewport[2]);
    own->viewport.rect[3] = static_cast<float>(request->viewport[3]);
    // The viewport spans the whole quad, while these bounds limit what is rendered; they are
    // narrowed to 16 bits.
    for (uint32_t i = 0; i < 4; ++i) {
        own->viewport.render[i] = static_cast<uint16_t>(request->bounds[i]);
    }
    use_own_viewport(own);
    clear_buffers buffers{};
    int status = write_quad(frame, request->depth, &buffers);
    if (status != 0) {
        return status;
    }
    const uint64_t mask = request->mask;
    const bool single_target = own->state.target_count == 1;
    uint64_t gathered = 0;
    for (uint32_t t = 0; t < CFRAME_CLEAR_TARGETS; ++t) {
        // Target t owns bits 4t to 4t + 3: a mask of 0xF00 gives 0xF for t = 2 and 0 for the
        // others.
        const uint32_t channels = static_cast<uint32_t>((mask >> (4 * t)) & 0xFu);
        // Depth and stencil have no target of their own, so target 0 carries them. With a mask of
        // only the depth bit, target 0 still draws, with a colour mask of 0.
        const bool takes_part = channels != 0 || (t == 0 && (mask & (kStencilBits | kDepthBit)) != 0);
        if (!takes_part) {
            continue;
        }
        cblend_state_set_color_mask(&own->blends[t], channels);
        const cpom_uniform* uniform = nullptr;
        cpom_program_instance* instance =
            cframe_builtin_get_clear(own->cache, attachments->formats[t], t, &uniform, view_count);
        if (instance == nullptr) {
            return GLES_STATUS_NO_MEMORY;
        }
        // The colour has to be in the instance before the draws are prepared below.
        store_colour(instance, uniform, request->colours[t], view_count);
        status = cframe_builtin_bind_program(own, instance);
        if (status != 0) {
            return status;
        }
        const bool constant_colour = t == 0 && single_target && request->constant_colour != 0;
        for (uint32_t d = 0; d < draws_per_target; ++d) {
            cstate_job_request job;
            fill_request(&job, request, buffers, view_count, constant_colour);
            status = cstate_prepare_draw(&own->state, &job, draw);
            if (status != 0) {
                return status;
            }
            gathered |= mask & (kStencilBits | kDepthBit);
        }
    }
    draw->rect = {request->bounds[0], request->bounds[1], request->bounds[2], request->bounds[3]};
    draw->write_mask |= mask | gathered;
    request->mask = 0;
    return 0;
}

// Points the state at another frame without recording a clear, for draws that share it. Blend,
// target and program settings stay as the last user left them.
void cframe_builtin_draw_state_rebind(cframe_builtin_draw_state* own, cframe_frame* frame)
{
    mark_stale(own, frame);
    use_own_viewport(own);
}

// Returns the manager's single instance, or null when memory runs out, in which case a later call
// tries again. Only the first call binds the current frame; later users must mark the state stale
// or rebind it themselves.
cframe_builtin_draw_state* cframe_builtin_draw_state_of(cframe_manager* manager)
{
    if (manager->builtin_draw_state == nullptr) {
        auto* own = static_cast<cframe_builtin_draw_state*>(calloc(1, sizeof(cframe_builtin_draw_state)));
        if (own == nullptr) {
            return nullptr;
        }
        cframe_builtin_draw_state_init(own, manager->frame, &manager->builtin_cache, manager->device);
        manager->builtin_draw_state = own;
    }
    return static_cast<cframe_builtin_draw_state*>(manager->builtin_draw_state);
}

namespace {

// The clear values over the draw's rectangle and write mask, one draw per
// layer.
int clear_pass(cframe_manager* manager, const cframe_clear_block* values, cstate_draw_record* draw, uint32_t layers)
{
    cframe_builtin_draw_state* own = cframe_builtin_draw_state_of(manager);
    if (own == nullptr) {
        return GLES_STATUS_NO_MEMORY;
    }
    // Dithering follows the GL state the clear carries; the pass draws
    // that share this draw state leave it off.
    const int dither_off = (draw->write_mask & CFRAME_CLEAR_EXACT) == 0 ? 1 : 0;
    // Set on each clear, for all blend states, because other draws leave their own setting in
    // them.
    for (cblend_state& blend : own->blends) {
        cblend_state_set_dither_disable(&blend, dither_off);
    }
    const cframe_module_state* module = cframe_module_of(manager->device);
    for (uint32_t i = 0; i < CFRAME_PASS_OPTIONS; ++i) {
        own->pass_flags[i] = module != nullptr ? module->pass_options[i] : 0;
    }
    cframe_target_description description{};
    // Layer 0 stands for all layers: its formats and sample code choose the programs and targets
    // of every draw.
    cframe_describe_layer(&description, &manager->attachments, 0);
    cframe_clear_attachments attachments{};
    attachments.sample_code = description.sample_code;
    attachments.count = description.colour_count;
    for (uint32_t i = 0; i < CFRAME_CLEAR_TARGETS; ++i) {
        attachments.formats[i] = description.slots[i].format;
    }
    cframe_clear_request request{};
    memcpy(request.colours, values->colour, sizeof(request.colours));
    request.depth = values->depth;
    request.stencil = values->stencil;
    // Strips control flags such as CFRAME_CLEAR_EXACT, leaving only component bits for the target
    // loop.
    request.mask = draw->write_mask & CFRAME_ALL_COMPONENTS;
    const cframe_rect& rect = draw->rect;
    request.bounds[0] = rect.x0;
    request.bounds[1] = rect.y0;
    request.bounds[2] = rect.x1;
    request.bounds[3] = rect.y1;
    // The viewport origin stays 0 from the zeroed request, so the quad covers the full attachments
    // and the draw's rectangle alone restricts the clear.
    request.viewport[2] = manager->attachments.width;
    request.viewport[3] = manager->attachments.height;
    // The low byte is the front mask and the next byte the back mask: a word of 0x0FF0 gives 0xF0
    // for front and 0x0F for back.
    request.stencil_write_masks[0] = static_cast<uint32_t>(manager->clear_state.word & 0xFFu);
    request.stencil_write_masks[1] = static_cast<uint32_t>((manager->clear_state.word >> 8) & 0xFFu);
    const uint32_t views = manager->multiview_mode != 0 ? manager->layer_count : 0u;
    // Taken before the clear adds jobs, so that filing starts at the first new one and not at work
    // the draw already had.
    const uint32_t first_job = draw->job_count;
    const int status = cframe_builtin_clear(own, &request, manager->frame, draw, layers, &attachments, views);
    // The frame takes a draw's work from its layer entries.
    return status != 0 ? status : cframe_draw_file_jobs(draw, first_job);
}

// Undoes cframe_builtin_draw_state_of: the contents are torn down before the calloc'd block is
// freed. The manager's pointer is not reset here.
void release_state(void* state)
{
    auto* own = static_cast<cframe_builtin_draw_state*>(state);
    cframe_builtin_draw_state_term(own);
    free(own);
}

}  // namespace

const cframe_builtin_draw_ops cstate_builtin_draw_ops = {clear_pass, release_state, cframe_setup_frame_shaders};
