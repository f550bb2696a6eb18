/*
 * Decides how a draw may use coarse depth, and brings the pipeline's depth and sample-shading
 * fields into line with the draw. The main decision combines the draw's depth, stencil, blend and
 * colour-mask state with what earlier draws left in the record's frame fields, then stores the
 * result in the draw descriptor and updates those fields. It therefore depends on draws being
 * handled in frame order. The two smaller functions edit the pipeline descriptor in place: one
 * removes depth and stencil when the framebuffer has neither, the other makes three descriptor
 * parts agree on sample shading.
 */
#include "gles/cstate/draw/jobs/cstate_coarse_z.h"

#include <string.h>

#include "gles/cobj/cobj_format.h"
#include "gles/cstate/draw/jobs/cstate_draw_record.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_dyd.h"
#include "gles/cstate/state/gles_context.h"
#include "gles/cstate/objects/framebuffer/gles_framebuffer.h"

namespace {

// Depth compare ops (the GL function minus 0x200).
enum : uint32_t {
    // The ops are bit sets: bit 0 passes smaller depth, bit 1 equal depth, bit 2 greater depth.
    // Masking out bit 1 thus folds less-or-equal (3) into less (1), and greater-or-equal (6) into
    // greater (4).
    kOpNever = 0,
    kOpLess = 1,
    kOpNotEqual = 5,
    kOpGreater = 4,
    kOpAlways = 7,
};
// A cull mode of 0 culls neither face, and the stencil checks below then look at both.
enum : uint32_t {
    kCullFront = 1,
    kCullBack = 2,
};
enum : uint32_t {
    kZsCulling = 2,  // ZsOpMode: depth data comes from the shader
    kZsLate = 3,
};
constexpr uint32_t kPrimitivePoints = 1;
constexpr uint32_t kFormatIdShift = 12;
constexpr uint32_t kFormatIdMask = 0x1FF;
constexpr uint32_t kDepthDataFixed = 2;

// W[i]: the colour channels written so far to target i.
uint32_t Written(const cstate_draw_record* record, uint32_t i)
{
    // Two targets share one 64-bit word: target 5 is the upper half of word 2.
    return static_cast<uint32_t>(record->frame_words[i / 2] >> (32 * (i % 2)));
}
void SetWritten(cstate_draw_record* record, uint32_t i, uint32_t value)
{
    // Only this target's half is replaced; the neighbour's channels must survive.
    const uint32_t shift = 32 * (i % 2);
    record->frame_words[i / 2] =
        (record->frame_words[i / 2] & ~(uint64_t{0xFFFFFFFF} << shift)) | (uint64_t{value} << shift);
}

// The channels a target's format stores, as bits 0-3.
uint32_t FormatChannels(const cstate_draw_state* state, uint32_t i)
{
    // A target without a format, or with an id past the table, counts as storing no channels, so
    // it cannot make a draw look partly covering by itself unless channels were recorded for it
    // earlier.
    if (state->targets[i].format == nullptr) {
        return 0;
    }
    const uint32_t id = static_cast<uint32_t>(*state->targets[i].format >> kFormatIdShift) & kFormatIdMask;
    if (id >= COBJ_FORMAT_ROWS) {
        return 0;
    }
    uint32_t channels = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        // A swizzle column below 4 names a stored channel, larger values name none. Columns 0, 1,
        // 2, 5 give 0b0111, and a channel named twice sets its bit once.
        const uint32_t p = cobj_format_table[id].column[COBJ_COL_SWIZZLE + c];
        if (p < 4) {
            channels |= 1u << p;
        }
    }
    return channels;
}

// Leaves CSTATE_DCD_CZ_ENABLE alone, since the caller later derives it from the two test enables.
void ClearCulling(cstate_dcd* dcd)
{
    gles_block_store(*dcd, CSTATE_DCD_RCZ_TEST_ENABLE, 0);
    gles_block_store(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE, 0);
    gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
}

uint32_t Field(const cstate_dsd* dsd, gles_block_field<cstate_dsd> field)
{
    return gles_block_load(*dsd, field);
}

}  // namespace

// Works in stages that build on each other: choose the culling tests, decide on the coarse update,
// derive the overall enable, handle an empty depth range, store what the frame must remember, and
// last decide on draw discard. Later stages read back the bits earlier ones stored, so they cannot
// be reordered freely.
void cstate_decide_coarse_z(cstate_draw_state* state, cstate_draw_record* record, cstate_dcd* dcd,
                            const cstate_job_request*)
{
    // A locked state leaves the descriptor and the frame's memory as they are.
    if (state->coarse_z_locked != 0) {
        return;
    }
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    if (pso == nullptr) {
        return;
    }
    const auto* dyd = static_cast<const uint8_t*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_DYD_PTR)));
    const auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    const auto* rsd = cstate_pso_part<cstate_rsd>(pso, CSTATE_PSO_RSD_BYTE);
    const uint32_t op = Field(dsd, CSTATE_DSD_DEPTH_CMPR_OP);
    const bool dt = Field(dsd, CSTATE_DSD_DEPTH_TEST_ENABLE) != 0;
    const bool dw = Field(dsd, CSTATE_DSD_DEPTH_WRITE_ENABLE) != 0;
    const bool st = Field(dsd, CSTATE_DSD_STENCIL_TEST_ENABLE) != 0;
    const bool bound = Field(dsd, CSTATE_DSD_DEPTH_BOUND_ENABLE) != 0;
    const uint32_t zs = Field(dsd, CSTATE_DSD_ZS_OP_MODE);
    const uint32_t cull = gles_block_load(*rsd, CSTATE_RSD_CULL_MODE);
    uint8_t* b = record->frame_bytes;

    // Culling tests.
    bool off = false;
    bool culling = false;
    bool not_equal = false;
    bool stencil_writes_unknown = false;  // u
    // The direction the frame settled on. A remembered 3 becomes 1, so less and less-or-equal
    // count as the same direction; equal, never, not-equal and always give none.
    const uint32_t c = record->frame_value & ~2u;
    const bool has_direction = c == kOpLess || c == kOpGreater;
    // Once set, this holds for each later draw, because off is written back to the same byte at
    // the end.
    if (b[CSTATE_CZ_FRAME_OFF] != 0) {
        ClearCulling(dcd);
        // Any op that can pass depths on the other side counts as a flip. After less, that is 4 to
        // 7; after greater, the odd ops 1, 3, 5 and 7. Equal (2) and never (0) fit both
        // directions.
        off = true;
    } else if ((c == kOpLess && op >= kOpGreater) || (c == kOpGreater && (op & 1u) != 0)) {
        // The depth direction flipped: with writes, the coarse buffer is
        // no longer ordered for the rest of the frame.
        off = dw;
        ClearCulling(dcd);
    } else if (dt && zs != kZsCulling) {
        // Stays true for not-equal as well, although its tests are cleared: that op passes depths
        // on both sides, so a coarse range cannot reject by it.
        culling = true;
        if (op == kOpNotEqual) {
            not_equal = true;
            ClearCulling(dcd);
        } else {
            gles_block_store(*dcd, CSTATE_DCD_RCZ_TEST_ENABLE, 1);
            gles_block_store(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE, 1);
            if (st) {
                // Rejecting a primitive early would skip the stencil change its failing fragments
                // make. A non-zero fail op on a face that is not culled therefore turns the BCZ
                // test off.
                const bool front_fails = (Field(dsd, CSTATE_DSD_FRONT_FAIL_OP) != 0 ||
                                          Field(dsd, CSTATE_DSD_FRONT_DEPTH_FAIL_OP) != 0) &&
                                         cull != kCullFront;
                const bool back_fails = (Field(dsd, CSTATE_DSD_BACK_FAIL_OP) != 0 ||
                                         Field(dsd, CSTATE_DSD_BACK_DEPTH_FAIL_OP) != 0) &&
                                        cull != kCullBack;
                gles_block_store(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE, front_fails || back_fails ? 0 : 1);
                // In late mode the pass ops matter too, again only for faces that survive culling.
                // With back faces culled, a back pass op changes nothing here.
                if (zs == kZsLate) {
                    const bool front_pass = Field(dsd, CSTATE_DSD_FRONT_PASS_OP) != 0;
                    const bool back_pass = Field(dsd, CSTATE_DSD_BACK_PASS_OP) != 0;
                    if ((cull == kCullBack && front_pass) || (cull == kCullFront && back_pass) ||
                        (cull == 0 && (front_pass || back_pass))) {
                        gles_block_store(*dcd, CSTATE_DCD_RCZ_TEST_ENABLE, 0);
                    }
                }
                // A stencil compare other than always may reject fragments, so it is not certain
                // that the draw's depth gets written. The coarse update is withdrawn further down.
                stencil_writes_unknown = (cull != kCullFront && Field(dsd, CSTATE_DSD_FRONT_CMPR_OP) != kOpAlways) ||
                                         (cull != kCullBack && Field(dsd, CSTATE_DSD_BACK_CMPR_OP) != kOpAlways);
            }
        }
    } else {
        ClearCulling(dcd);
    }

    // Coarse update.
    uint8_t update_off = b[CSTATE_CZ_FRAME_UPDATE_OFF];
    bool skip_to_range = false;
    if (update_off != 0) {
        gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
        update_off = 1;
    } else {
        bool ended = false;
        // A failing check clears the update; with depth writes it also
        // turns updates off for the rest of the frame.
        const auto fail = [&]() {
            // Without depth writes the frame is not affected and the remaining checks still run.
            // With them, ended stops the checks and the byte stored at the end keeps updates off
            // for later draws.
            gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
            if (dw) {
                update_off = 1;
                ended = true;
            }
        };
        bool covered = true;
        // The draw covers a target when it writes again every channel written before. With 0b1111
        // written earlier, a draw writing 0b0111 does not cover; with nothing written, any draw
        // does. The loop must not stop at the first miss, because each target's channels have to
        // be recorded. The limit of 8 bounds the targets tracked in the frame words.
        for (uint32_t i = 0; i < state->target_count && i < 8; ++i) {
            const uint32_t mask = gles_block_load(*pso, cstate_pso_bsd(i).color_write_mask);
            const uint32_t t = FormatChannels(state, i) & mask;
            const uint32_t before = Written(record, i);
            SetWritten(record, i, before | t);
            if ((t & before) != before) {
                covered = false;
            }
        }
        if (covered) {
            // The only place that turns the update on. The checks after it can only take it away.
            if (culling && !not_equal) {
                gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 1);
            }
        } else {
            fail();
        }
        if (!ended && bound) {
            fail();
        }
        if (!ended) {
            // A blended target still shows earlier colour through this draw, so it is treated like
            // a partial write.
            for (uint32_t i = 0; i < state->target_count && i < 8; ++i) {
                if (gles_block_load(*pso, cstate_pso_bsd(i).blend_mode) != 0) {
                    fail();
                    break;
                }
            }
        }
        // An output mask, pixel kill or alpha to coverage can drop samples, so the depth the
        // primitive would cover need not be written.
        if (!ended && zs == 1 &&
            (Field(dsd, CSTATE_DSD_O_MASK_ENABLE) != 0 || Field(dsd, CSTATE_DSD_PIXEL_KILL_ENABLE) != 0 ||
             Field(dsd, CSTATE_DSD_ALPHA_TO_COVERAGE_ENABLE) != 0)) {
            fail();
        }
        if (!ended && state->fragment_late != 0) {
            fail();
        }
        if (!ended) {
            // With an occlusion query active all four enables go off for this draw alone;
            // update_off stays 0, so later draws may use coarse depth again.
            if (gles_block_load(*dcd, CSTATE_DCD_OCCLUSION_QUERY_MODE) != 0) {
                gles_block_store(*dcd, CSTATE_DCD_RCZ_TEST_ENABLE, 0);
                gles_block_store(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE, 0);
                gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
                gles_block_store(*dcd, CSTATE_DCD_CZ_ENABLE, 0);
                update_off = 0;
                skip_to_range = true;
            } else {
                // Keeps the update only for ops with one direction. Greater-or-equal gives 6 & 5 =
                // 4 and keeps it; always gives 7 & 5 = 5 and equal gives 2 & 5 = 0, and both lose
                // it.
                const uint32_t ordered = op & 5u;
                if (!(dw && zs != kZsLate && (ordered == 1 || ordered == 4))) {
                    gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
                }
                update_off = 0;
            }
        }
    }

    // Coarse Z follows the test that is enabled; updates go when stencil
    // writes are unknown.
    if (!skip_to_range) {
        if (stencil_writes_unknown) {
            gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
        }
        // The overall enable ends up set when either test is. The update needs the BCZ test, so it
        // is dropped when only the RCZ test remains.
        if (gles_block_load(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE) != 0) {
            gles_block_store(*dcd, CSTATE_DCD_CZ_ENABLE, 1);
        } else {
            gles_block_store(*dcd, CSTATE_DCD_CZ_ENABLE, gles_block_load(*dcd, CSTATE_DCD_RCZ_TEST_ENABLE));
            gles_block_store(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE, 0);
        }
    }

    // A degenerate depth range.
    bool degenerate = false;
    // The range is read from the dynamic descriptor, which may be null; without it the range
    // counts as normal. The degenerate flag also keeps this draw from marking the frame as culled.
    if (Field(dsd, CSTATE_DSD_BIT31) != 0 && dyd != nullptr &&
        cstate_field_load(dyd, CSTATE_DYD_MIN_Z) == cstate_field_load(dyd, CSTATE_DYD_MAX_Z)) {
        gles_block_store(*dcd, CSTATE_DCD_COARSE_Z_BITS, 0);
        degenerate = true;
    }

    // What the frame remembers.
    b[CSTATE_CZ_FRAME_OFF] = off ? 1 : 0;
    b[CSTATE_CZ_FRAME_UPDATE_OFF] = update_off;
    // The first op with a direction stays for the frame. After equal (2) a less (1) still replaces
    // it, but then less-or-equal no longer does, and a greater counts as a flip.
    if (!off && !has_direction && culling && (dt || bound)) {
        record->frame_value = op;
    }
    if (!degenerate && gles_block_load(*dcd, CSTATE_DCD_CZ_ENABLE) != 0) {
        b[CSTATE_CZ_FRAME_CULLED] = 1;
    }
    // Rewritten for each draw that gets this far, unlike the frame bytes for culled, updated and
    // discarded, which are only ever set here.
    b[CSTATE_CZ_DRAW_UPDATES] = static_cast<uint8_t>(gles_block_load(*dcd, CSTATE_DCD_BCZ_UPDATE_ENABLE));
    if (b[CSTATE_CZ_DRAW_UPDATES] != 0) {
        b[CSTATE_CZ_FRAME_UPDATED] = 1;
    }

    // Draw discard.
    if (state->draw_discard_locked == 0) {
        // Masking with 5 rules out not-equal and always, the two ops that pass on both sides.
        // Stencil testing and points also rule discard out. The result is stored either way, so an
        // enable already in the descriptor does not linger.
        const bool discard = gles_block_load(*dcd, CSTATE_DCD_BCZ_TEST_ENABLE) != 0 && op != kOpNever &&
                             (op & 5u) != 5u && !st &&
                             gles_block_load(*rsd, CSTATE_RSD_PRIMITIVE_TYPE) != kPrimitivePoints;
        gles_block_store(*dcd, CSTATE_DCD_DRAW_DISCARD_ENABLE, discard ? 1 : 0);
        if (discard) {
            b[CSTATE_CZ_FRAME_DISCARDED] = 1;
        }
    }
}

void cstate_drop_depth_for_colour_only_fb(cstate_dcd* dcd, const cstate_job_request* request)
{
    if (request == nullptr || request->context == nullptr) {
        return;
    }
    const gles_framebuffer* fb = request->context->framebuffers.draw_framebuffer;
    // One attached depth or stencil buffer is enough to keep the state untouched.
    if (fb == nullptr || (fb->attached_mask & GLES_ATTACHMENT_DEPTH_STENCIL) != 0) {
        return;
    }
    auto* pso = static_cast<cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    if (pso == nullptr) {
        return;
    }
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    // The pipeline reached through the draw descriptor is changed in place, so any other draw
    // pointing at the same block loses its depth state too.
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_TEST_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_STENCIL_TEST_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_ZS_OP_MODE, 0);
    gles_block_store(*dsd, CSTATE_DSD_O_DEPTH_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_O_STENCIL_ENABLE, 0);
    gles_block_store(*dsd, CSTATE_DSD_DEPTH_DATA_SOURCE, kDepthDataFixed);
    gles_block_store(*dcd, CSTATE_DCD_COARSE_Z_BITS, 0);
}

// The fragment part's value is the starting point, and the other two parts are made to match it
// unless the sample mode or the state forces one value on all three.
void cstate_settle_sample_shading(const cstate_draw_state* state, cstate_pso* pso)
{
    auto* isd = cstate_pso_part<cstate_isd>(pso, CSTATE_PSO_ISD_BYTE);
    auto* dsd = cstate_pso_part<cstate_dsd>(pso, CSTATE_PSO_DSD_BYTE);
    auto* fsd = cstate_pso_part<cstate_fsd>(pso, CSTATE_PSO_FSD_BYTE);
    const uint32_t msaa = gles_block_load(*isd, CSTATE_ISD_MSAA_MODE);
    // Forces one value everywhere and drops the pre-coverage request, which is only raised when
    // sample shading is off.
    const auto all = [&](uint32_t shading) {
        gles_block_store(*isd, CSTATE_ISD_SAMPLE_SHADING, shading);
        gles_block_store(*dsd, CSTATE_DSD_SAMPLE_SHADING, shading);
        gles_block_store(*fsd, CSTATE_FSD_SAMPLE_SHADING, shading);
        gles_block_store(*dsd, CSTATE_DSD_PRE_COVERAGE_NEEDED, 0);
    };
    // Without multisampling this wins even over a state that asks for per-sample shading.
    if (msaa == 0) {
        all(0);
        return;
    }
    if (state->per_sample_shading == 1) {
        all(1);
        return;
    }
    const uint32_t s = gles_block_load(*fsd, CSTATE_FSD_SAMPLE_SHADING);
    const bool narrow = msaa == 1 || msaa == 2;
    if (gles_block_load(*isd, CSTATE_ISD_LOAD_TILE_ENABLE) == 0) {
        gles_block_store(*dsd, CSTATE_DSD_SAMPLE_SHADING, s);
        gles_block_store(*isd, CSTATE_ISD_SAMPLE_SHADING, s);
        // Requested only in modes 1 and 2, when the shader reads coverage and does not already run
        // per sample. Otherwise it is stored as 0, clearing an earlier request.
        gles_block_store(*dsd, CSTATE_DSD_PRE_COVERAGE_NEEDED,
                         narrow && s == 0 && state->fragment_reads_coverage != 0 ? 1 : 0);
    } else if (narrow) {
        // Loading the tile in modes 1 and 2 forces sample shading on, whatever the fragment part
        // asked for.
        all(1);
    } else {
        // Other modes that load the tile keep the fragment part's value, and the pre-coverage
        // field is left as it was.
        gles_block_store(*dsd, CSTATE_DSD_SAMPLE_SHADING, s);
        gles_block_store(*isd, CSTATE_ISD_SAMPLE_SHADING, s);
    }
}
