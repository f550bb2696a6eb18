/*
 * Fills the DYD block of one draw with its line width, viewport and scissor bounds, depth range,
 * shading rate and blend constants. cstate_build_dyd starts from the raster template, or from
 * zeros without one, and later steps overwrite single fields, so a field that no step stores keeps
 * the template's value. The shading-rate step reads its enables back from the block, which is why
 * the copy has to come first. A build can also change viewport_depth_mode in the draw state and
 * the tile flag in the draw record.
 */
#include "gles/cstate/draw/jobs/cstate_dyd.h"

#include <math.h>
#include <string.h>

#include <bit>
#include <initializer_list>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/draw/pso/cblend_state.h"
#include "gles/cstate/draw/pso/cstate_blend_desc.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/pso/cstate_pso_stages.h"
#include "gles/cstate/state/gles_state.h"
#include "umd/utils/core/utils_math.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kApplicationMode = 1;
constexpr uint32_t kClipZeroToOne = 1;
constexpr uint32_t kDepthOrderReversed = 2;
constexpr uint32_t kFormatIdShift = 12;
// Together with the shift this selects bits 12 to 20 of a target's format word, so an id can be as
// large as 511 and needs a range check before it indexes the format table.
constexpr uint32_t kFormatIdMask = 0x1FF;

// Packing groups of the colour-write codes.
enum : uint32_t {
    kGroupUnorm8 = 0,
    kGroupUnorm10 = 1,
    kGroupUnorm8Alt = 2,
    kGroupOther = 7,
};
struct CodeRange {
    uint32_t last;
    uint32_t group;
};
// `last` is the highest code an entry covers, and the first match wins, so entries must stay in
// ascending order. Code 9 gives kGroupUnorm10, code 10 gives kGroupUnorm8Alt and codes 11 to 27
// give group 7; codes above 44 fall through to kGroupOther.
constexpr CodeRange kGroups[] = {
    {4, kGroupUnorm8}, {9, kGroupUnorm10}, {10, kGroupUnorm8Alt}, {27, 7},          {33, 8},
    {36, 9},           {37, kGroupUnorm8Alt}, {43, 7},           {44, 8},
};
// Colour-write codes whose blend constant is a half float.
constexpr uint32_t kHalfCodes[] = {17, 20, 27, 30};

uint32_t GroupOf(uint32_t code)
{
    for (const CodeRange& range : kGroups) {
        if (code <= range.last) {
            return range.group;
        }
    }
    return kGroupOther;
}

uint16_t Unorm(float c, float scale, uint32_t one)
{
    // The negated comparison sends NaN to 0 along with zero and negative values.
    if (!(c > 0.0f)) {
        return 0;
    }
    // Returning `one` directly keeps constants above 1, infinity included, from overflowing the
    // 16-bit result.
    if (c >= 1.0f) {
        return static_cast<uint16_t>(one);
    }
    return static_cast<uint16_t>(floorf(c * scale + 0.5f));
}

void StoreFloat(uint8_t* dyd, cstate_field field, float value)
{
    // Stores the float's bit pattern; an ordinary integer conversion would turn 0.5 into 0.
    cstate_field_store(dyd, field, std::bit_cast<uint32_t>(value));
}

void StoreInt(uint8_t* dyd, cstate_field field, int32_t value)
{
    cstate_field_store(dyd, field, static_cast<uint32_t>(value));
}

const gles_viewport_block* ViewportOf(const cstate_draw_state* state)
{
    return static_cast<const gles_viewport_block*>(state->viewport);
}

bool ForcesDefaultRate(const cstate_draw_state* state)
{
    const uint32_t flags = state->fragment_info_flags;
    if ((flags & CSTATE_FRAGMENT_INFO_FORCE_DEFAULT_RATE) != 0) {
        return true;
    }
    if (state->per_sample_shading != 1) {
        return false;
    }
    const uint32_t word = state->per_sample_word;
    // Each flag is paired with one bit of the word, and a flag whose bit is clear forces the
    // default rate. With flag B set and a word of 5 (binary 101), bit 1 is clear, so the rate is
    // forced; with a word of 7 none of the three pairs forces it.
    return ((flags & CSTATE_FRAGMENT_INFO_PER_SAMPLE_A) != 0 && (word & 1u) == 0) ||
           ((flags & CSTATE_FRAGMENT_INFO_PER_SAMPLE_B) != 0 && (word & 2u) == 0) ||
           ((flags & CSTATE_FRAGMENT_INFO_PER_SAMPLE_C) != 0 && (word & 4u) == 0);
}

void ShadingRate(cstate_draw_state* state, cstate_draw_record* record, uint8_t* dyd)
{
    const uint64_t image = cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE);
    const uint64_t value = cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE);
    // Returning here leaves the rate fields as the template set them and the record's tile flag
    // untouched.
    if ((image == 0 && value == 0) || state->mode != kApplicationMode ||
        (state->stage_mask & CSTATE_STAGE_BIT_FRAGMENT) == 0) {
        return;
    }
    if (ForcesDefaultRate(state)) {
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE, CSTATE_VRS_DEFAULT_RATE);
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE_ENABLE, 0);
        cstate_field_store(dyd, CSTATE_DYD_VRS_MERGE_MODE, 0);
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE, 0);
    } else if (value == 0) {
        // Only the image is enabled, so the draw's own value is set to the default rate and the
        // merge mode to 0. When both sources are enabled, no branch applies and the template's
        // merge mode stays.
        cstate_field_store(dyd, CSTATE_DYD_VRS_DRAW_VALUE, CSTATE_VRS_DEFAULT_RATE);
        cstate_field_store(dyd, CSTATE_DYD_VRS_MERGE_MODE, 0);
    } else if (image == 0) {
        cstate_field_store(dyd, CSTATE_DYD_VRS_MERGE_MODE, 0);
    }
    if (record != nullptr) {
        // Read back after the stores above, so a forced default rate also clears the tile flag.
        record->tile_flag = static_cast<uint8_t>(cstate_field_load(dyd, CSTATE_DYD_VRS_DRAW_IMAGE_ENABLE));
    }
}

void BlendConstants(const cstate_draw_state* state, uint8_t* dyd)
{
    for (uint32_t i = 0; i < CSTATE_BLEND_TARGETS; ++i) {
        const cblend_state* blend = state->blend_targets[i];
        // A target skipped here or below keeps the constants already in the block, which come from
        // the template or are zero.
        if ((state->target_mask & (1u << i)) == 0 || blend == nullptr || blend->enable == 0 ||
            cblend_state_is_replace(blend) != 0 || cblend_state_needs_shader(blend) != 0 ||
            state->targets[i].format == nullptr) {
            continue;
        }
        const uint32_t id = static_cast<uint32_t>(*state->targets[i].format >> kFormatIdShift) & kFormatIdMask;
        if (id == 0 || id >= COBJ_FORMAT_ROWS) {
            continue;
        }
        const cobj_format_row& row = cobj_format_table[id];
        const uint32_t numeric = row.column[COBJ_COL_CLASS];
        // Integer formats get no constant.
        if (numeric == COBJ_CLASS_UINT || numeric == COBJ_CLASS_SINT) {
            continue;
        }
        const float* colour = cblend_state_get_constant_color(blend);
        for (uint32_t c = 0; c < 4; ++c) {
            cstate_field_store(dyd, cstate_dyd_blend_const(i, c),
                               cstate_pack_blend_constant(row.column[COBJ_COL_TARGET_CLASS], colour[c]));
        }
    }
}

}  // namespace

uint16_t cstate_pack_blend_constant(uint32_t code, float value)
{
    switch (GroupOf(code)) {
    case kGroupUnorm8:
    case kGroupUnorm8Alt:
        // The 8-bit value sits in the upper byte with 8 fraction bits below it, so 1.0 is 255 *
        // 256 = 0xFF00 and 0.5 gives 32640, or 0x7F80. The 10-bit case keeps 6 fraction bits in
        // the same way, and its 1.0 is 0xFFC0.
        return Unorm(value, 255.0f * 256.0f, 0xFF00);
    case kGroupUnorm10:
        return Unorm(value, 1023.0f * 64.0f, 0xFFC0);
    default:
        // Codes outside the unorm groups are packed as half floats if listed, such as 17; the
        // others give 0.
        for (uint32_t half : kHalfCodes) {
            if (code == half) {
                return InnerF32ToF16(value);
            }
        }
        return 0;
    }
}

void cstate_set_sample_pattern(uint8_t* raster_template, uint32_t samples)
{
    // Sample counts other than 2 and 4, 0 included, use the one-sample pattern.
    uint32_t pattern = CSTATE_SAMPLE_PATTERN_ONE;
    if (samples == 2) {
        pattern = CSTATE_SAMPLE_PATTERN_TWO;
    } else if (samples == 4) {
        pattern = CSTATE_SAMPLE_PATTERN_FOUR;
    }
    cstate_field_store(raster_template, CSTATE_DYD_SAMPLE_LOCATION, pattern);
}

int cstate_viewport_is_empty(const cstate_draw_state* state)
{
    const gles_viewport_block* v = ViewportOf(state);
    if (v == nullptr) {
        return 1;
    }
    // The rectangle is compared after rounding down, as cstate_build_dyd stores it, so edges at
    // 0.2 and 0.9 both become 0 and count as empty. The render bounds are compared unrounded.
    return floorf(v->rect[0]) == floorf(v->rect[2]) || floorf(v->rect[1]) == floorf(v->rect[3]) ||
                   v->render[0] == v->render[2] || v->render[1] == v->render[3]
               ? 1
               : 0;
}

void cstate_enable_tile_load(cstate_dsd* dsd, cstate_isd* isd)
{
    gles_block_store(*dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
    gles_block_store(*isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
}

void cstate_build_dyd(cstate_draw_state* state, const cstate_job_request*, cstate_draw_record* record, uint8_t* dyd)
{
    if (state->raster_template != nullptr) {
        memcpy_s(dyd, CSTATE_DYD_BYTES, state->raster_template, CSTATE_DYD_BYTES);
    } else {
        memset_s(dyd, CSTATE_DYD_BYTES, 0, CSTATE_DYD_BYTES);
    }
    StoreFloat(dyd, CSTATE_DYD_LINE_WIDTH, state->line_width);
    const gles_viewport_block* v = ViewportOf(state);
    if (v != nullptr) {
        const auto x0 = static_cast<int32_t>(floorf(v->rect[0]));
        const auto y0 = static_cast<int32_t>(floorf(v->rect[1]));
        const auto x1 = static_cast<int32_t>(floorf(v->rect[2]));
        const auto y1 = static_cast<int32_t>(floorf(v->rect[3]));
        // The centre is stored only if the right edge is not negative, and the minimum is then
        // clamped to 0. Edges of -20 and 100 give an offset of 40 and a minimum of 0. With a
        // negative right edge the minimum stays negative and the offset keeps its earlier value.
        if (x1 >= 0) {
            StoreFloat(dyd, CSTATE_DYD_X_OFFSET, static_cast<float>(x0 + x1) / 2.0f);
            StoreInt(dyd, CSTATE_DYD_MIN_X, x0 > 0 ? x0 : 0);
        } else {
            StoreInt(dyd, CSTATE_DYD_MIN_X, x0);
        }
        if (y1 >= 0) {
            StoreFloat(dyd, CSTATE_DYD_Y_OFFSET, static_cast<float>(y0) + static_cast<float>(y1 - y0) / 2.0f);
            StoreInt(dyd, CSTATE_DYD_MIN_Y, y0 > 0 ? y0 : 0);
        } else {
            StoreInt(dyd, CSTATE_DYD_MIN_Y, y0);
        }
        StoreInt(dyd, CSTATE_DYD_MAX_X, x1);
        StoreInt(dyd, CSTATE_DYD_MAX_Y, y1);

        const float near = v->depth_min;
        const float far = v->depth_max;
        StoreFloat(dyd, CSTATE_DYD_MIN_Z, near);
        StoreFloat(dyd, CSTATE_DYD_MAX_Z, far);
        // Mode 2 marks an empty depth range under zero-to-one clipping; other combinations give 1.
        state->viewport_depth_mode = near == far && state->clip_depth_mode == kClipZeroToOne ? 2 : 1;
        float z = 0.0f;
        if (near != far) {
            // Clip mode 0 places the offset in the middle of the range, other modes at one end. A
            // range of 0.2 to 0.8 gives 0.5 in mode 0, otherwise 0.2, or 0.8 when the depth order
            // is reversed.
            if (state->clip_depth_mode == 0) {
                z = (near + far) / 2.0f;
            } else {
                z = state->depth_order == kDepthOrderReversed ? far : near;
            }
        }
        StoreFloat(dyd, CSTATE_DYD_Z_OFFSET, z);

        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MIN_X, v->render[0]);
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MIN_Y, v->render[1]);
        // The scissor maximum is inclusive while the render bound is exclusive: a bound of 1920 is
        // stored as 1919.
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_X, static_cast<uint16_t>(v->render[2] - 1));
        cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_Y, static_cast<uint16_t>(v->render[3] - 1));

        if (state->xfb_was_active != 0 && cstate_viewport_is_empty(state) != 0) {
            // The vertices are still processed and captured; nothing is
            // rasterised.
            StoreFloat(dyd, CSTATE_DYD_X_OFFSET, 1.0f);
            StoreFloat(dyd, CSTATE_DYD_Y_OFFSET, 1.0f);
            // These stores must follow the normal ones because they replace them. The scissor ends
            // up with a minimum of 1 and a maximum of 0, a range that holds no pixel.
            for (cstate_field f : {CSTATE_DYD_MIN_X, CSTATE_DYD_MIN_Y, CSTATE_DYD_MAX_X, CSTATE_DYD_MAX_Y,
                                   CSTATE_DYD_SCISSOR_MIN_X, CSTATE_DYD_SCISSOR_MIN_Y}) {
                cstate_field_store(dyd, f, 1);
            }
            cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_X, 0);
            cstate_field_store(dyd, CSTATE_DYD_SCISSOR_MAX_Y, 0);
        }
        // Compares bit patterns, so 0.5 and 0.5 set the bypass, while 0.0 and -0.0 do not.
        if (std::bit_cast<uint32_t>(near) == std::bit_cast<uint32_t>(far)) {
            cstate_field_store(dyd, CSTATE_DYD_Z_SCALE_BYPASS, 1);
        }
    }
    ShadingRate(state, record, dyd);
    BlendConstants(state, dyd);
}
