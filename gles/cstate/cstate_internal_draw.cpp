/*
 * Helpers for draws the driver issues itself: an index list for one quad, the depth-stencil
 * descriptor that goes with it, and a colour packed into four 16-bit channels. The descriptor is
 * built in layers: fixed defaults first, then the switches for depth and stencil writes, then the
 * load mode, so a later store to the same field wins. The three entry points share no state and
 * can be called in any order. The index list comes from the caller's arena, and the other two
 * write into memory the caller supplies.
 */
#include "gles/cstate/cstate_internal_draw.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "gles/cstate/cstate_desc_arena.h"
#include "umd/utils/core/utils_math.h"
#include "umd/utils/secure/securec.h"

namespace {

constexpr uint32_t kIndexListAlignmentLog2 = 2;
// Two triangles over four vertices, 0-1-2 and 1-2-3, which share the edge between vertices 1 and
// 2.
constexpr uint16_t kQuad[] = {0, 1, 2, 1, 2, 3};
// Every stencil operation keeps 2 and both compares are "always": the
// internal draw's stencil work is chosen by the test and write switches.
constexpr uint32_t kStencilKeep = 2;
constexpr uint32_t kCompareAlways = 7;
enum : uint32_t {
    kZsOpNone = 0,
    kZsOpEarly = 1,
    kZsOpLoad = 2,
};
enum : uint32_t {
    kDepthDataFixed = 2,
    kDepthDataShader = 3,
};
enum : uint32_t {
    kClassHalf = 1,
    kClassSint16 = 4,
    kClassUint16 = 5,
    kClassUnorm16 = 6,
};

int32_t FloatBitsAsInt(float value)
{
    int32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

// The six indices take 12 bytes and the rest of the block is zeroed, so
// CSTATE_INTERNAL_INDEX_LIST_BYTES must be at least 12. Returns null when the arena cannot supply
// the block.
uint16_t* cstate_alloc_internal_index_list(cmem_chunk_list* arena)
{
    auto* list =
        static_cast<uint16_t*>(cstate_desc_carve(arena, CSTATE_INTERNAL_INDEX_LIST_BYTES, kIndexListAlignmentLog2));
    if (list != nullptr) {
        memset_s(list, CSTATE_INTERNAL_INDEX_LIST_BYTES, 0, CSTATE_INTERNAL_INDEX_LIST_BYTES);
        memcpy_s(list, CSTATE_INTERNAL_INDEX_LIST_BYTES, kQuad, sizeof(kQuad));
    }
    return list;
}

// Fields such as the depth write enable, the stencil and depth output enables and the end-pipe bit
// are set here when a switch asks for them but are not cleared otherwise. Bits the block already
// holds there survive the call.
void cstate_internal_dsd(cstate_dsd* dsd, const cstate_internal_ds_switches* s)
{
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 0);
    for (auto field : {CSTATE_DSD_FRONT_FAIL_OP, CSTATE_DSD_FRONT_PASS_OP, CSTATE_DSD_FRONT_DEPTH_FAIL_OP,
                       CSTATE_DSD_BACK_FAIL_OP, CSTATE_DSD_BACK_PASS_OP, CSTATE_DSD_BACK_DEPTH_FAIL_OP}) {
        gles_block_store(*dsd, field, kStencilKeep);
    }
    gles_block_store(*dsd, CSTATE_DSD_FRONT_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_BACK_CMPR_OP, kCompareAlways);
    gles_block_store(*dsd, CSTATE_DSD_BIT31, 1);
    gles_block_store(*dsd, CSTATE_DSD_NORMAL_ATTR_ENABLE, 1);
    gles_block_store(*dsd, CSTATE_DSD_PREFETCH_ATTR_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataFixed);
    gles_block_store(*dsd, CSTATE_DSD_FRAME_SHADER_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpNone);
    if (s->depth_write != 0) {
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
    }
    if (s->stencil_write != 0) {
        gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpEarly);
        if (s->stencil_test_free == 0) {
            gles_block_store(*dsd, CSTATE_DSD_EZ_END_PIPE, 1);
        }
    }
    const bool both = s->depth_stencil_kind == CSTATE_DEPTH_STENCIL_BOTH;
    // Modes 1 and 3 take depth from the shader. This has to follow the write switches, because the
    // load operation replaces the early one a depth or stencil write may have stored.
    if (s->load_mode == 1 || s->load_mode == 3) {
        gles_block_store(*dsd, CSTATE_DSD_O_DEPTH_ENABLE, 1);
        if (both) {
            gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 1);
        }
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, kZsOpLoad);
        gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataShader);
    }
    if (s->load_mode == 0 || s->load_mode == 3) {
        gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 1);
        if (both) {
            gles_block_store(*dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE, 1);
        }
    }
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_CLAMP_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_O_BYPASS_MODE_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE, 0);
}

// Returns 1 when all four channels are packed. An unknown class returns 0 on the first channel,
// before anything is written to out.
int cstate_pack_color16(uint16_t out[4], const float colour[4], uint32_t numeric_class)
{
    for (uint32_t c = 0; c < 4; ++c) {
        const float v = colour[c];
        switch (numeric_class) {
        case kClassHalf:
            out[c] = InnerF32ToF16(v);
            break;
        case kClassSint16: {
            // For the integer classes the float's bits are themselves the integer, so they are
            // reinterpreted, not converted. An integer of 40000 is stored as 32767 and one of
            // -40000 as -32768.
            const int32_t bits = FloatBitsAsInt(v);
            const int32_t clamped = bits < -32768 ? -32768 : (bits > 32767 ? 32767 : bits);
            out[c] = static_cast<uint16_t>(clamped);
            break;
        }
        case kClassUint16: {
            const auto bits = static_cast<uint32_t>(FloatBitsAsInt(v));
            out[c] = static_cast<uint16_t>(bits > 0xFFFF ? 0xFFFF : bits);
            break;
        }
        case kClassUnorm16:
            // Written as a negated comparison so that NaN also ends up as 0.
            if (!(v > 0.0f)) {
                out[c] = 0;
            } else if (v >= 1.0f) {
                out[c] = 0xFFFF;
            } else {
                // Rounds to the nearest step: 0.5 gives 32767.5 + 0.5, stored as 32768.
                out[c] = static_cast<uint16_t>(floorf(v * 65535.0f + 0.5f));
            }
            break;
        default:
            return 0;
        }
    }
    return 1;
}
