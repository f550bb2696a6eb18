// Render-target feedback tests.
#include "gles/cstate/objects/texture/gles_texture_feedback.h"

#include "gles/cpom/cpom_program.h"
#include "gles/cpom/symbols/cpom_symbol_table.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"
#include "gles/cstate/program/gles_program.h"
#include "gles/cstate/objects/texture/gles_texture.h"

namespace {

constexpr uint32_t kColourWriteBits = 0xF;
constexpr uint32_t kStencilWriteShift = 32;
constexpr uint64_t kStencilWriteBits = 0xFFull << kStencilWriteShift;
constexpr uint64_t kDepthWriteBit = 1ull << 40;
constexpr uint32_t kDepthAttached = 1u << 0;
constexpr uint32_t kStencilAttached = 1u << 1;
constexpr uint32_t kFirstColourDrawBit = 2;

struct Range {
    int32_t base;
    int32_t top;
};

// The levels sampling reads: base = min(base level, last level), top =
// max(base, min(last level, max level)).
Range SampledRange(const gles_texture* texture)
{
    const int32_t last = static_cast<int32_t>(texture->levels) - 1;
    const int32_t base = texture->base_level < last ? texture->base_level : last;
    const int32_t limited = last < texture->max_level ? last : texture->max_level;
    return Range{base, base > limited ? base : limited};
}

bool Holds(const gles_framebuffer_attachment& point, const gles_texture* texture)
{
    return point.type == GLES_ATTACH_TEXTURE && point.object == texture;
}

// Calls match(level) for each attachment of the draw framebuffer that
// holds the texture and that the draw writes, in the order colour 0..7,
// depth, stencil; 1 at the first match.
template <typename Match>
int FirstWrittenMatch(gles_context* context, const gles_texture* texture, Match match)
{
    const gles_framebuffer* fb = context->framebuffers.draw_framebuffer;
    if (fb == nullptr) {
        return 0;
    }
    const uint64_t writes = context->state.effective_write_mask;
    for (uint32_t i = 0; i < GLES_FRAMEBUFFER_COLOURS; ++i) {
        const gles_framebuffer_attachment& point = fb->color[i];
        if ((fb->draw_buffer_mask & (1u << (kFirstColourDrawBit + i))) != 0 && Holds(point, texture) &&
            ((writes >> (4 * i)) & kColourWriteBits) != 0 && match(point.level)) {
            return 1;
        }
    }
    if ((fb->attached_mask & kDepthAttached) != 0 && Holds(fb->depth, texture) && (writes & kDepthWriteBit) != 0 &&
        match(fb->depth.level)) {
        return 1;
    }
    if ((fb->attached_mask & kStencilAttached) != 0 && Holds(fb->stencil, texture) &&
        (writes & kStencilWriteBits) != 0 && match(fb->stencil.level)) {
        return 1;
    }
    return 0;
}

bool InRange(const gles_texture* texture, int mipmapped, int32_t level)
{
    const Range range = SampledRange(texture);
    return mipmapped != 0 ? level >= range.base && level <= range.top : level == range.base;
}

}  // namespace

int gles_texture_attached_to_draw_framebuffer(gles_context* context, const gles_texture* texture, int mipmapped,
                                              int32_t level)
{
    return FirstWrittenMatch(context, texture, [&](int32_t attached) {
        return level >= 0 ? attached == level : InRange(texture, mipmapped, attached);
    });
}

int gles_texture_sampled_level_attached(gles_context* context, const gles_texture* texture, int mipmapped,
                                        uint32_t sampler, const gles_program_binding* program)
{
    // Attached to no framebuffer of the context: nothing to walk.
    if (gles_texture_is_attached(texture) == 0) {
        return 0;
    }
    // The fixed level the shader reads through the sampler, when the
    // program's linked samplers and its uniform values can say.
    const gles_linked_state* linked = program != nullptr ? program->linked : nullptr;
    const int32_t fixed = linked != nullptr && linked->linked != nullptr && linked->instance != nullptr
                              ? cpom_samplers_fixed_level(&linked->linked->symbols.samplers, sampler, linked->instance)
                              : -1;
    return FirstWrittenMatch(context, texture, [&](int32_t attached) {
        return fixed >= 0 ? attached == fixed : InRange(texture, mipmapped, attached);
    });
}
