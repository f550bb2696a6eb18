// Fixed-function shading-rate state and rate-image storage.
#include "gles/cstate/draw/gles_shading_rate.h"

#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/state/gles_error.h"
#include "gles/cstate/state/gles_state_internal.h"
#include "gles/cstate/objects/texture/gles_texture_storage.h"

namespace {

// One row of a token table: the GL token a caller passes and the code stored in the descriptor
// template for it.
struct TokenCode {
    GLenum token;
    uint32_t code;
};
// The codes follow the token order but start at 5, so 0x990A gives 7. A token outside the seven
// rows is rejected.
constexpr TokenCode kRates[] = {{0x9908, 5}, {0x9909, 6},  {0x990A, 7},  {0x990B, 8},
                                {0x990C, 9}, {0x990D, 10}, {0x990E, 11}};
constexpr TokenCode kCombiners[] = {{0x990F, 0}, {0x9910, 1}, {0x9911, 2}, {0x9912, 3}, {0x9913, 4}};
// The code of the first rate token, 0x9908.
constexpr uint32_t kDefaultRateCode = 5;

// Linear search of a token table. On a miss it returns false and leaves *code as it was.
template <size_t N>
bool Lookup(const TokenCode (&table)[N], GLenum token, uint32_t* code)
{
    for (const TokenCode& row : table) {
        if (row.token == token) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

gles_depth_bias_block& Template(gles_context* context)
{
    return GlesState::S(context).depth_bias_block;
}

// One of the two codes of shading-rate byte A: an unchanged code changes
// nothing, not even the state-change count.
template <size_t N>
void SetCode(gles_context* context, const TokenCode (&table)[N], GLenum token, uint32_t* stored,
             gles_block_field<gles_depth_bias_block> field)
{
    // The lookup goes to a local, so a rejected token leaves both the stored code and the template
    // unchanged.
    uint32_t code = 0;
    if (!Lookup(table, token, &code)) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (code == *stored) {
        return;
    }
    *stored = code;
    gles_block_store(Template(context), field, code);
    cstate_count_change(context, GLES_COUNTER_VALUES, 1);
}

}  // namespace

// Sets the context's record and writes the template fields directly. SetCode skips a code equal to
// the stored one, so a template that did not already hold code 5 would never receive it from a
// later request for the default rate.
void gles_shading_rate_state_init(gles_context* context)
{
    context->shading_rate = gles_shading_rate_state{};
    context->shading_rate.rate_mode = GLES_SHADING_RATE_MODE_NONE;
    context->shading_rate.rate_code = kDefaultRateCode;
    gles_block_store(Template(context), GLES_DB_SHADING_RATE, kDefaultRateCode);
    gles_block_store(Template(context), GLES_DB_SHADING_RATE_IMAGE_ENABLE, 0);
}

// Zeroes the record only; the descriptor template keeps its fields. rate_mode becomes 0, which is
// no mode token, so gles_shading_rate_state_init has to run before the state is used again.
void gles_shading_rate_state_clear(gles_context* context)
{
    context->shading_rate = gles_shading_rate_state{};
}

void gles_set_shading_rate(gles_context* context, GLenum rate)
{
    SetCode(context, kRates, rate, &context->shading_rate.rate_code, GLES_DB_SHADING_RATE);
}

void gles_set_shading_rate_combiner(gles_context* context, GLenum combiner)
{
    SetCode(context, kCombiners, combiner, &context->shading_rate.combiner_code, GLES_DB_SHADING_RATE_COMBINER);
}

void gles_set_shading_rate_mode(gles_context* context, GLenum mode)
{
    gles_shading_rate_state& s = context->shading_rate;
    // A repeated mode costs neither a flush nor a state-change count.
    if (mode == s.rate_mode) {
        return;
    }
    if (mode < GLES_SHADING_RATE_MODE_NONE || mode > GLES_SHADING_RATE_MODE_IMAGE_BIT) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    // The distance from the first mode token is a two-bit set: bit 0 enables the image, bit 1 is
    // the mode bit. 0x9602 gives 2, so enable 0 and mode bit 1.
    const uint32_t bits = mode - GLES_SHADING_RATE_MODE_NONE;
    const uint8_t enable = static_cast<uint8_t>(bits & 1u);
    const uint8_t mode_bit = static_cast<uint8_t>((bits >> 1) & 1u);
    gles_framebuffer_state& framebuffers = context->framebuffers;
    // Only a change of the enable bit flushes; going from 0x9601 to 0x9603 changes the mode bit
    // alone and does not.
    if (enable != s.image_enable && framebuffers.draw_framebuffer != nullptr) {
        // Draws already recorded were made with the image's old part.
        const int status = gles_framebuffer_flush(framebuffers.draw_framebuffer, 1);
        // Nothing has been stored yet, so after a failed flush the old mode stays whole and the
        // same call can be tried again.
        if (status != 0) {
            gles_set_internal_error(context, status);
            return;
        }
    }
    s.rate_mode = static_cast<uint16_t>(mode);
    s.image_enable = enable;
    s.image_mode_bit = mode_bit;
    framebuffers.shading_rate_image_mode = enable;
    gles_block_store(Template(context), GLES_DB_SHADING_RATE_IMAGE_MODE, mode_bit);
    gles_block_store(Template(context), GLES_DB_SHADING_RATE_IMAGE_ENABLE, enable);
    cstate_count_change(context, GLES_COUNTER_VALUES, 1);
}

// Accepts one combination of target, format and usage, with a single level. The enum checks come
// before the level check, so a call wrong in both ways reports the enum error. Width and height
// are passed on unchecked.
void gles_tex_storage_2d_with_usage(gles_context* context, GLenum target, GLsizei levels, GLenum internalformat,
                                    GLsizei width, GLsizei height, GLenum usage)
{
    if (internalformat != GL_R8UI || usage != GLES_SHADING_RATE_IMAGE_USAGE || target != GL_TEXTURE_2D) {
        gles_set_error(context, GLES_ERROR_INVALID_ENUM, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    if (levels != 1) {
        gles_set_error(context, GLES_ERROR_INVALID_VALUE, GLES_MESSAGE_PARAM_NOT_ACCEPTED);
        return;
    }
    gles_tex_storage_2d(context, GL_TEXTURE_2D, 1, GL_R8UI, width, height, GLES_TEX_STORAGE_SHADING_RATE);
}
