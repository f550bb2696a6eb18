/*
 * Parses the compiled binaries of the stages being linked and checks that they share one shader
 * language and matching version words. The walk goes up the stage mask, reads each binary's root
 * chunk and stores the stage's own chunk in the work record under its root slot. The lookups for
 * the auxiliary programs of geometry and tessellation evaluation read those stored chunks, so the
 * check has to run before them. Parsed chunks come from the context's linear link allocator, and
 * the stored pointers last no longer than its memory.
 */
#include "gles/cpom/cpom_stage_check.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_module.h"

namespace {

// Bit 6 ends the walk over the stage mask.
constexpr uint32_t WALK_END = 0x40;

// The chunk of a stage in the root and its slot in the work record; null
// when the root has none.
const void* stage_chunk(const cmpbe_chunk_DBS2* root, uint32_t stage, uint32_t& slot, uint32_t& language)
{
    // The language sits in a CMMN record that is embedded in the compute, tessellation and
    // fragment chunks but reached through a pointer in the vertex chunk and through part 0 of the
    // geometry chunk. If that pointer is null the stage still counts as present, with language 0.
    const cmpbe_chunk_CMMN* common = nullptr;
    const void* chunk = nullptr;
    switch (stage) {
    case CPOM_STAGE_COMPUTE:
        slot = CPOM_ROOT_COMPUTE;
        chunk = root->compute;
        common = root->compute != nullptr ? &root->compute->common : nullptr;
        break;
    case CPOM_STAGE_VERTEX:
        slot = CPOM_ROOT_VERTEX;
        chunk = root->vertex;
        common = root->vertex != nullptr ? root->vertex->common : nullptr;
        break;
    case CPOM_STAGE_TESS_CONTROL:
        slot = CPOM_ROOT_TESS_CONTROL;
        chunk = root->tess_control;
        common = root->tess_control != nullptr ? &root->tess_control->common : nullptr;
        break;
    case CPOM_STAGE_TESS_EVAL:
        slot = CPOM_ROOT_TESS_EVAL;
        chunk = root->tess_eval;
        common = root->tess_eval != nullptr ? &root->tess_eval->common : nullptr;
        break;
    case CPOM_STAGE_GEOMETRY:
        slot = CPOM_ROOT_GEOMETRY;
        chunk = root->geometry;
        common = root->geometry != nullptr ? reinterpret_cast<const cmpbe_chunk_CMMN*>(root->geometry->parts[0])
                                           : nullptr;
        break;
    case CPOM_STAGE_FRAGMENT:
        slot = CPOM_ROOT_FRAGMENT;
        chunk = root->fragment;
        common = root->fragment != nullptr ? &root->fragment->common : nullptr;
        break;
    default:
        return nullptr;
    }
    language = common != nullptr ? common->language : 0;
    return chunk;
}

}  // namespace

// Slots 6 to 8 map to parts 1 to 3 (slot 6 gives 6 - 6 + 1 = 1), while slot 9 has its pointer in
// the fields bytes. The result is null for a slot outside 6 to 9 or when no geometry chunk was
// stored.
const cmpbe_chunk_CMMN* cpom_geometry_aux_common(const cpom_link_check* check, uint32_t slot)
{
    const auto* geometry = static_cast<const cmpbe_chunk_GEOM*>(check->chunks[CPOM_ROOT_GEOMETRY]);
    if (geometry == nullptr || slot < CPOM_STAGE_SLOT_FIRST_AUX || slot >= CPOM_STAGE_SLOT_COUNT) {
        return nullptr;
    }
    if (slot == CPOM_STAGE_SLOT_COUNT - 1) {
        // Copying the bytes avoids relying on the type or alignment of fields.
        const cmpbe_chunk_CMMN* record = nullptr;
        memcpy(&record, geometry->fields, sizeof(record));
        return record;
    }
    // Part 0 is the geometry program itself.
    return reinterpret_cast<const cmpbe_chunk_CMMN*>(geometry->parts[slot - CPOM_STAGE_SLOT_FIRST_AUX + 1]);
}

const cmpbe_chunk_CMMN* cpom_tess_eval_aux_common(const cpom_link_check* check)
{
    const auto* evaluation = static_cast<const cmpbe_chunk_CTSE*>(check->chunks[CPOM_ROOT_TESS_EVAL]);
    return evaluation != nullptr ? evaluation->aux : nullptr;
}

// The order must agree with the slots stage_chunk assigns, because the chunks are stored under
// those. A stage past the last gives CPOM_ROOT_SLOTS, which is not a valid index.
uint32_t cpom_root_slot_of_stage(uint32_t stage)
{
    static const uint32_t slots[CPOM_STAGE_COUNT] = {CPOM_ROOT_COMPUTE,   CPOM_ROOT_VERTEX,   CPOM_ROOT_TESS_CONTROL,
                                                     CPOM_ROOT_TESS_EVAL, CPOM_ROOT_GEOMETRY, CPOM_ROOT_FRAGMENT};
    return stage < CPOM_STAGE_COUNT ? slots[stage] : static_cast<uint32_t>(CPOM_ROOT_SLOTS);
}

// The user pointer must be a cctx_context, as the check sets in stream.user_data.
void* cpom_chunk_alloc(void* user, uint32_t size)
{
    auto* context = static_cast<cctx_context*>(user);
    return context != nullptr && context->cpom != nullptr ? cmem_linear_alloc(&context->cpom->link_linear, size)
                                                          : nullptr;
}

// Blocks belong to a linear allocator, so none is given back on its own.
void cpom_chunk_free(void* /*user*/, void* /*block*/) {}

void cpom_chunk_message(void* /*user*/, int /*code*/, const char* /*text*/) {}

int cpom_check_stage_binaries(cctx_context* context, const cpom_stage_binary* binaries, uint32_t stage_limit,
                              cpom_link_check* work, cpom_info_log* log)
{
    // For vertex and fragment, 0x22 becomes 0x62: the walk visits 1 and 5, then stops at 6.
    const uint32_t mask = work->stage_mask | WALK_END;
    bool first = true;
    for (uint32_t stage = 0; stage < 32; ++stage) {
        if ((mask & (1u << stage)) == 0) {
            continue;
        }
        if (stage >= stage_limit || stage >= CPOM_STAGE_COUNT) {
            break;
        }
        cmpbe_chunk_stream stream = {};
        stream.user_data = context;
        cmpbe_chunk_DBS2* root = nullptr;
        if (cmpbe_chunk_stream_init_for_read(&stream, cpom_chunk_alloc, 0, cpom_chunk_message, binaries[stage].data,
                                             binaries[stage].size) != 0 ||
            cmpbe_chunk_read_DBS2(&stream, &root) != 0 || root == nullptr) {
            if (log != nullptr) {
                cpom_info_log_append(log, "L0001", "Invalid shader type loaded");
            }
            return CPOM_FAILED;
        }
        uint32_t slot = 0;
        uint32_t language = 0;
        const void* chunk = stage_chunk(root, stage, slot, language);
        // A binary without a chunk for its stage is passed over, and does not count as the first
        // one for the version words.
        if (chunk == nullptr) {
            continue;
        }
        work->chunks[slot] = chunk;
        // The first nonzero language becomes the reference. Both this comparison and the version
        // one below are made only when there is a log to report to.
        if (work->language == 0) {
            work->language = language;
        } else if (log != nullptr && work->language != language) {
            cpom_info_log_append(log, "L0001", "Shader languages do not match.");
            return CPOM_FAILED;
        }
        if (first) {
            for (uint32_t i = 0; i < CMPBE_VERSION_WORD_COUNT; ++i) {
                work->version[i] = root->version[i];
            }
            first = false;
        } else if (log != nullptr && (root->version[0] != work->version[0] || root->version[2] != work->version[2] ||
                                      root->version[3] != work->version[3])) {
            // The second word is carried but not compared.
            cpom_info_log_append(log, "L0001", "Shader binaries are not compatible");
            return CPOM_FAILED;
        }
    }
    return CPOM_OK;
}
