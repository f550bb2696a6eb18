/*
 * Turns the blend states bound to a draw into the blend entries of its pipeline block, and ties
 * blend shaders to the fragment code that runs before them. cstate_pso_build_blend comes first: it
 * pushes the program's values into each state, builds and encodes them, then moves fixed-function
 * entries to blend shaders where the draw needs it. cstate_link_blend_shaders reads those entries
 * and the shader held by each state, so it depends on a finished build; it swaps in a matching
 * fragment variant and works out the start value of each blend shader.
 * cstate_setup_fixed_function_blend is a separate route that handles target 0 only. All of them
 * edit the shared descriptors in place, so the order of stores matters.
 */
#include "gles/cstate/draw/pso/cstate_blend_desc.h"

#include <string.h>

#include <atomic>

#include "gles/base/cdbg.h"
#include "gles/cstate/draw/pso/cblend_shader_cache.h"
#include "gles/cstate/state/gles_context.h"
#include "platform/compiler/cmpbe_api.h"
#include "umd/utils/secure/securec.h"

namespace {

// Clears the tile load in both descriptors together; the paths that need the old contents of the
// target set the same pair.
void DropTileLoad(const cstate_blend_descriptors* blocks)
{
    gles_block_store(*blocks->isd, CSTATE_ISD_LOAD_TILE_ENABLE, 0);
    gles_block_store(*blocks->dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 0);
}

// Whether the draw writes to target j: attached, written by the program
// and, for a GL draw, an active draw buffer.
bool TargetEnabled(const cstate_blend_draw* draw, uint32_t j)
{
    if ((draw->target_mask & (1u << j)) == 0) {
        return false;
    }
    // linked_outputs holds four bits for each target, so j = 2 tests bits 8 to 11, and one set bit
    // is enough.
    if (draw->has_linked_program == 0 || ((draw->linked_outputs >> (4 * j)) & 0xF) == 0) {
        return false;
    }
    return draw->context == nullptr || (draw->context->draw_state.active_draw_buffers & (1u << j)) != 0;
}

// Overwrites all eight bytes of the target's entry, so single-field stores such as fp16_suppress
// must follow it. The division by 8 needs each entry to start on a whole byte.
void PutEntry(cstate_pso* pso, uint32_t target, const cblend_target_word& word)
{
    memcpy(pso->bytes + (CSTATE_PSO_BSD_FIRST_BIT + CSTATE_PSO_BSD_BITS * target) / 8, word.bytes, sizeof(word.bytes));
}

// Turns the fixed-function targets among the first `count` into
// blend-shader targets; `force` makes each of them read the destination.
int ConvertToShaders(cstate_blend_draw* draw, cstate_pso* pso, uint32_t count, bool force)
{
    for (uint32_t k = 0; k < count; ++k) {
        // count may be larger than target_count; the surplus indexes get a null state and are
        // skipped.
        cblend_state* state = k < draw->target_count ? draw->blend_targets[k] : nullptr;
        const cstate_bsd_fields bsd = cstate_pso_bsd(k);
        // Bit 0 picks out the fixed-function mode (1). Plain entries (0) and entries already on a
        // shader (2) stay as they are.
        if (state == nullptr || (gles_block_load(*pso, bsd.blend_mode) & 1) == 0) {
            continue;
        }
        // A state built for fixed function has no shader yet. The descriptor is copied from the
        // state first and then completed for the target's format, because the lookup takes the
        // finished form. The call returns only a status, so the shader is read back from the state
        // afterwards.
        if (state->shader == nullptr) {
            cblend_descriptor descriptor{};
            cblend_state_descriptor(state, &descriptor);
            cblend_constant_color_pack(state, &descriptor);
            const int status = cblend_get_blend_shader(state, &descriptor, cmpbe_blend_shadergen_generate_shader);
            if (status != 0) {
                return status;
            }
        }
        draw->target_words[k] = state->shader;
        // With no shader after a successful lookup, the entry keeps its fixed-function mode.
        if (state->shader != nullptr) {
            gles_block_store(*pso, bsd.blend_mode, CBLEND_MODE_SHADER);
            gles_block_store(*pso, bsd.use_dest, force ? 1 : state->shader->reads_destination);
        }
    }
    return 0;
}

}  // namespace

// Returns 0 or the first failing status of a state build or shader lookup. A failed build returns
// before any entry is written; a failed conversion leaves the encoded entries in place, with
// earlier targets possibly already converted.
int cstate_pso_build_blend(cstate_blend_draw* draw, const cstate_blend_descriptors* blocks)
{
    cstate_pso* pso = blocks->pso;
    const uint32_t n = draw->target_count < CSTATE_BLEND_TARGETS ? draw->target_count : CSTATE_BLEND_TARGETS;
    if (gles_block_load(*pso, CSTATE_PSO_RENDERING_DISABLE) == 0) {
        const uint32_t sample_shading = gles_block_load(*blocks->fsd, CSTATE_FSD_SAMPLE_SHADING);
        for (uint32_t i = 0; i < n; ++i) {
            cblend_state* state = draw->blend_targets[i];
            // These values are inputs of the blend state, so they must be set before
            // cblend_state_build. Without program info, the output type and value are reset to 0
            // so that nothing from an earlier program remains.
            cblend_state_set_shader_output_mask(state, draw->written_masks[i]);
            cblend_state_set_program_flag(state, static_cast<int>(sample_shading));
            const bool info = draw->has_program_info != 0;
            cblend_state_set_shader_output_type(state, info ? draw->output_types[i] : 0);
            cblend_state_set_shader_output_info(state, info ? draw->output_values[i] : 0);
            cblend_build_result built{};
            const int status = cblend_state_build(state, &built);
            if (status != 0) {
                return status;
            }
            draw->target_words[i] = built.shader;
        }
        // Encoding waits until every state has been built, since it reads the built results.
        for (uint32_t j = 0; j < n; ++j) {
            cblend_target_word word{};
            cblend_state_encode(draw->blend_targets[j], TargetEnabled(draw, j) ? 1 : 0, &word);
            PutEntry(pso, j, word);
            if (j == 0 && draw->api == GLES_API_ES1) {
                gles_block_store(*pso, cstate_pso_bsd(0).alpha_to_one, draw->blend_targets[0]->alpha_to_one);
            }
            // Must come after PutEntry, which would otherwise replace this bit with the encoded
            // one.
            gles_block_store(*pso, cstate_pso_bsd(j).fp16_suppress, 1);
        }

        // convert is the number of leading targets to pass to ConvertToShaders; 0 means no
        // conversion.
        uint32_t convert = 0;
        bool force = false;
        const bool es1 = draw->context != nullptr && draw->context->api_version == GLES_API_ES1;
        if (es1) {
            DropTileLoad(blocks);
            cblend_state* first = n > 0 ? draw->blend_targets[0] : nullptr;
            // Only target 0 is considered here, and it is converted only if its entry is in
            // fixed-function mode.
            if (first != nullptr && (first->enable != 0 || cblend_state_reads_destination(first) != 0)) {
                convert = 1;
            }
        } else if (draw->has_read_mask != 0 && draw->framebuffer_read_mask != 0) {
            // A fragment shader that reads the frame buffer: every blending
            // target goes through a shader that reads the destination.
            convert = n <= 1 ? 1 : CSTATE_BLEND_TARGETS;
            // With two or more targets this marks every entry, including those past n, although
            // only bound states can be converted. The force flag then stops ConvertToShaders from
            // replacing the 1 with the shader's own reads_destination.
            for (uint32_t k = 0; k < convert; ++k) {
                gles_block_store(*pso, cstate_pso_bsd(k).use_dest, 1);
            }
            force = true;
            gles_block_store(*blocks->dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
            gles_block_store(*blocks->isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
        } else {
            DropTileLoad(blocks);
            // One shader entry among several targets moves all the fixed-function ones to shaders.
            // For example, modes fixed, shader, plain become shader, shader, plain. A single
            // target cannot be mixed, so it needs no scan.
            if (n >= 2) {
                for (uint32_t k = 0; k < n; ++k) {
                    if (draw->blend_targets[k] != nullptr &&
                        gles_block_load(*pso, cstate_pso_bsd(k).blend_mode) == CBLEND_MODE_SHADER) {
                        convert = CSTATE_BLEND_TARGETS;
                        break;
                    }
                }
            }
        }
        if (convert != 0) {
            const int status = ConvertToShaders(draw, pso, convert, force);
            if (status != 0) {
                return status;
            }
        }
    }
    // This also runs when rendering is disabled, using the masks already in the block. With no
    // targets, writes stays false and the draw is marked as having no colour output. The flag is
    // only set here, never cleared.
    bool writes = false;
    for (uint32_t i = 0; i < n; ++i) {
        writes = writes || gles_block_load(*pso, cstate_pso_bsd(i).color_write_mask) != 0;
    }
    if (!writes) {
        draw->no_color_output = 1;
    }
    return 0;
}

namespace {

constexpr uint32_t kDepthSourceShader = 3;
constexpr uint32_t kKeyDepthOnly = 4;
constexpr uint32_t kKeyBlend = 2;
// The sum of the two keys above, 2 + 4, for a variant that covers both cases.
constexpr uint32_t kKeyBlendDepth = 6;
constexpr int kNoResourceStep = 3;

// The variant's property block becomes the fragment descriptor; its output
// size is bits 10-15 of the block with bit 0 as the seventh bit.
void TakeProperties(cstate_fsd* fsd, const cstate_fragment_variant* variant)
{
    // Replaces the whole descriptor, so any field the caller wants to force must be stored after
    // this call. As an example of the size, 5 in bits 10-15 with bit 0 set gives 5 + 64 = 69.
    memcpy(fsd->bytes, variant->properties, sizeof(fsd->bytes));
    const uint32_t low = gles_block_load(*fsd, gles_block_field<cstate_fsd>{10, 6});
    const uint32_t seventh = gles_block_load(*fsd, gles_block_field<cstate_fsd>{0, 1});
    gles_block_store(*fsd, CSTATE_FSD_OUTPUT_SIZE, low | (seventh << 6));
}

// Rounds up to whole slots of two components when wide and four otherwise: 5 components take 3
// slots wide or 2 narrow, and 0 takes none.
uint32_t RegisterSlots(uint32_t components, bool wide)
{
    return wide ? (components + 1) / 2 : (components + 3) / 4;
}

}  // namespace

// Returns one bit per target whose state holds a shader and whose entry writes some colour
// channel. It tests the state's shader, not the entry's mode, so a target stays in the mask after
// linking has set its mode to plain.
uint32_t cstate_blend_shader_targets(const cstate_blend_draw* draw, const cstate_pso* pso)
{
    uint32_t targets = 0;
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS && t < draw->target_count; ++t) {
        const cblend_state* state = draw->blend_targets[t];
        if (state != nullptr && state->shader != nullptr &&
            gles_block_load(*pso, cstate_pso_bsd(t).color_write_mask) != 0) {
            targets |= 1u << t;
        }
    }
    return targets;
}

// Returns the blend variant in use, or null when no blend shader is linked. Null does not mean
// nothing changed: the depth-only case still replaces the fragment descriptor. The start values
// are reset first, so every early return leaves them marked unused.
const cstate_fragment_variant* cstate_link_blend_shaders(cstate_blend_draw* draw, cstate_blend_link* link,
                                                         const cstate_blend_descriptors* blocks)
{
    cstate_pso* pso = blocks->pso;
    for (uint32_t& value : link->start_values) {
        value = CSTATE_BLEND_START_UNUSED;
    }
    const bool depth = gles_block_load(*blocks->dsd, CSTATE_DSD_DEPTH_DATA_SOURCE) == kDepthSourceShader &&
                       link->frame_manager_word != 0 && link->frame_manager_word != 5;
    const uint32_t taking_part = cstate_blend_shader_targets(draw, pso);
    bool takes_part[CSTATE_BLEND_TARGETS] = {};
    const bool any = taking_part != 0;
    bool uses_destination = false;
    for (uint32_t t = 0; t < CSTATE_BLEND_TARGETS; ++t) {
        takes_part[t] = (taking_part & (1u << t)) != 0;
        uses_destination = uses_destination || (takes_part[t] && gles_block_load(*pso, cstate_pso_bsd(t).use_dest) != 0);
    }

    const cstate_fragment_variant* variant = nullptr;
    if (depth && !any) {
        const cstate_fragment_variant* found = link->find_variant(link->user, link->key | kKeyDepthOnly);
        if (found != nullptr) {
            TakeProperties(blocks->fsd, found);
        }
        return nullptr;
    }
    if (!any) {
        return nullptr;
    }
    // The key is added to, not masked in, so link->key must arrive with bits 1 and 2 clear for the
    // sum to select the intended variant.
    variant = link->find_variant(link->user, link->key + (depth ? kKeyBlendDepth : kKeyBlend));
    if (variant == nullptr) {
        return nullptr;
    }
    TakeProperties(blocks->fsd, variant);
    gles_block_store(*blocks->fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE, 0);

    // Decides the form of all linked entries: if no late fragment work is flagged and no
    // participating target reads the destination, the entries go to plain mode without a
    // destination read. Otherwise they read the destination and the tile load is switched on
    // below.
    const bool keep = (link->current == nullptr || link->current->late_fragment == 0) && !uses_destination;
    // Read only after TakeProperties, because the program address belongs to the new variant.
    // Signed 64-bit arithmetic lets the distance below be negative.
    const int64_t fragment_code =
        static_cast<int64_t>(gles_block_load(*blocks->fsd, CSTATE_FSD_PC)) + variant->slot_base;
    const bool wide = gles_block_load(*blocks->fsd, CSTATE_FSD_SIMD_MODE) != 0;
    uint32_t largest_need = 0;
    const bool single = draw->target_count == 1;
    if (!single || (draw->target_mask & 1) != 0) {
        uint32_t rank = 0;
        for (uint32_t i = 0; i < (single ? 1 : CSTATE_BLEND_TARGETS); ++i) {
            // rank is the one-based position of the target among those the variant covers, counted
            // even when the target is then skipped. With a target_mask of binary 101, target 0 has
            // rank 1 and target 2 has rank 2.
            if ((variant->target_mask & (1u << i)) != 0) {
                ++rank;
            }
            if (!takes_part[i] || rank == 0 || (single && (variant->target_mask & 1) == 0)) {
                continue;
            }
            const cblend_shader* shader = draw->blend_targets[i]->shader;
            const int64_t blend_code = static_cast<uint32_t>(shader->code_word);
            // Each rank after the first moves the origin by one slot_distance, and the result is
            // stored in units of eight. With blend code at 0x2000, fragment code at 0x1000,
            // slot_distance 0x10 and rank 2, the distance is 0xFF0 and the start value 0x1FE. A
            // negative distance is kept as its low 32 bits.
            const int64_t distance =
                blend_code - static_cast<int64_t>(variant->slot_distance) * (rank - 1) - fragment_code;
            link->start_values[i] = static_cast<uint32_t>(distance >> 3);
            const uint32_t need = RegisterSlots(shader->program_value, wide);
            largest_need = need > largest_need ? need : largest_need;
            const cstate_bsd_fields bsd = cstate_pso_bsd(i);
            if (keep) {
                if (gles_block_load(*pso, bsd.blend_mode) == CBLEND_MODE_SHADER) {
                    gles_block_store(*pso, bsd.blend_mode, CBLEND_MODE_PLAIN);
                }
                gles_block_store(*pso, bsd.use_dest, 0);
            } else {
                gles_block_store(*pso, bsd.use_dest, 1);
            }
        }
        // The field holds the slot count minus one and is only ever raised: a need of 3 requires
        // at least 2. The zero test keeps the unsigned subtraction from wrapping.
        if (largest_need != 0 && gles_block_load(*blocks->fsd, CSTATE_FSD_TOTAL_SIZE) < largest_need - 1) {
            gles_block_store(*blocks->fsd, CSTATE_FSD_TOTAL_SIZE, largest_need - 1);
        }
    }
    if (!keep) {
        gles_block_store(*blocks->dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
        gles_block_store(*blocks->isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
    }
    return variant;
}

// Returns the status of the resource step. A failure there does not stop the descriptor stores
// that follow it.
int cstate_setup_fixed_function_blend(cstate_blend_draw* draw, cstate_fixed_blend* fixed,
                                      const cstate_blend_descriptors* blocks)
{
    cstate_fsd* fsd = blocks->fsd;
    const bool wide = gles_block_load(*fsd, CSTATE_FSD_SIMD_MODE) != 0;
    uint32_t need = RegisterSlots(fixed->fragment_components, wide);
    uint32_t start = CSTATE_BLEND_START_UNUSED;
    const cblend_state* first = draw->target_count > 0 ? draw->blend_targets[0] : nullptr;
    if (first != nullptr && first->shader != nullptr) {
        // The register size must cover both the fragment stage and the blend shader, so the larger
        // need wins. There is one target, hence no rank term in the distance.
        const uint32_t shader_need = RegisterSlots(first->shader->program_value, wide);
        need = shader_need > need ? shader_need : need;
        const int64_t distance = static_cast<int64_t>(static_cast<uint32_t>(first->shader->code_word)) -
                                 (static_cast<int64_t>(gles_block_load(*fsd, CSTATE_FSD_PC)) + fixed->slot_base);
        start = static_cast<uint32_t>(distance >> 3);
    }
    const cstate_bsd_fields bsd = cstate_pso_bsd(0);
    gles_block_store(*blocks->pso, bsd.blend_mode, CBLEND_MODE_SHADER);
    gles_block_store(*blocks->pso, bsd.use_dest, 1);
    if (need != 0 && gles_block_load(*fsd, CSTATE_FSD_TOTAL_SIZE) < need - 1) {
        gles_block_store(*fsd, CSTATE_FSD_TOTAL_SIZE, need - 1);
    }
    if (fixed->blend_start == nullptr || memcpy_s(fixed->blend_start, sizeof(*fixed->blend_start), &start,
                                                  sizeof(start)) != 0) {
        CDBG_ERROR(CDBG_MODULE_SECUREC, "memcpy_sp failed");
    }
    // Without the stage's resource step the draw would run with no fragment
    // bindings: that is a failure, never a finished set-up.
    int status = kNoResourceStep;
    if (fixed->build_resources != nullptr) {
        status = fixed->build_resources(fixed->user);
    } else {
        CDBG_ERROR(CDBG_MODULE_CSTATE, "fixed-function blend: no fragment resource step");
    }

    gles_block_store(*blocks->dsd, CSTATE_DSD_LOAD_CMD_ENABLE, 1);
    gles_block_store(*blocks->dsd, CSTATE_DSD_LOAD_DEPTH_ENABLE, 0);
    gles_block_store(*blocks->dsd, CSTATE_DSD_EZ_END_PIPE, 0);
    gles_block_store(*blocks->dsd, CSTATE_DSD_BIT65, 1);
    gles_block_store(*blocks->isd, CSTATE_ISD_LOAD_TILE_ENABLE, 1);
    gles_block_store(*fsd, CSTATE_FSD_FS_ON, 1);
    gles_block_store(*fsd, CSTATE_FSD_ALLOW_PF_ONLY_VIRTUAL_RELEASE, 0);
    gles_block_store(*fsd, CSTATE_FSD_IB_COUNT, 0);
    // Sample shading is switched on in all three descriptors together, and only if both sample
    // counts exceed one.
    if (fixed->blend_samples > 1 && fixed->target_samples > 1) {
        gles_block_store(*blocks->isd, CSTATE_ISD_SAMPLE_SHADING, 1);
        gles_block_store(*blocks->dsd, CSTATE_DSD_SAMPLE_SHADING, 1);
        gles_block_store(*fsd, CSTATE_FSD_SAMPLE_SHADING, 1);
        uint32_t count = gles_block_load(*blocks->isd, CSTATE_ISD_NUM_NORMAL_ATTR);
        // The descriptor's count is limited to the entries actually held, so 6 named with 4 held
        // touches 4. The message is logged once per process.
        if (fixed->normal_attributes != nullptr && count > fixed->normal_attribute_count) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) {
                CDBG_ERROR(CDBG_MODULE_CSTATE, "fixed-function blend: %u interpolation entries named, %u held", count,
                           fixed->normal_attribute_count);
            }
            count = fixed->normal_attribute_count;
        }
        for (uint32_t i = 0; fixed->normal_attributes != nullptr && i < count; ++i) {
            // The entry is a local copy wrapped for the field accessors, so it has to be written
            // back. Locations 0 to 2 become 2; higher values are kept.
            cblend_word entry{fixed->normal_attributes[i]};
            if (gles_block_load(entry, CSTATE_NAD_INTERPOLATION_LOCATION) < 3) {
                gles_block_store(entry, CSTATE_NAD_INTERPOLATION_LOCATION, 2);
                fixed->normal_attributes[i] = entry.value;
            }
        }
    }
    return status;
}
