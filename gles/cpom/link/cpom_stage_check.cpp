/*
 * Reads the binaries of the stages being linked, checks that they belong together and finds the
 * records inside them. cpom_check_stage_binaries has to run first: it fills the chunk table,
 * language and version words of the cpom_link_check, and the lookups of auxiliary records start
 * from that chunk table. Root slots are a numbering of their own, so a stage is mapped to its slot
 * before the table is indexed. The reader allocates from the context's link allocator, so the
 * chunk pointers must not be used once that memory is reset.
 */
#include "gles/cpom/link/cpom_stage_check.h"

#include <string.h>

#include "gles/base/cctx_context.h"
#include "gles/cpom/cpom_info_log.h"
#include "gles/cpom/cpom_module.h"

namespace {

// Bit 6 ends the walk over the stage mask.
constexpr uint32_t WALK_END = 0x40;

}  // namespace

// Gives null when the link has no geometry record or the slot is not an auxiliary one. The first
// auxiliary slot reads parts[1], the next parts[2] and so on, apart from the one handled
// separately.
const cmpbe_chunk_CMMN* cpom_geometry_aux_common(const cpom_link_check* check, cpom_stage_slot slot)
{
    const auto* geometry = static_cast<const cmpbe_chunk_GEOM*>(check->chunks[CPOM_ROOT_GEOMETRY]);
    if (geometry == nullptr || slot < CPOM_STAGE_SLOT_FIRST_AUX || slot >= CPOM_STAGE_SLOT_COUNT) {
        return nullptr;
    }
    if (slot == CPOM_STAGE_SLOT_AUX9) {
        const cmpbe_chunk_CMMN* record = nullptr;
        // The pointer is stored in the raw fields area; memcpy reads it without assuming alignment
        // or type.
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

cpom_root_slot cpom_root_slot_of_stage(cpom_stage stage)
{
    // The entries must follow the order of cpom_stage. A stage out of range gives CPOM_ROOT_SLOTS,
    // which cpom_root_chunk and cpom_chunk_common both answer with null.
    static const cpom_root_slot slots[CPOM_STAGE_COUNT] = {CPOM_ROOT_COMPUTE,   CPOM_ROOT_VERTEX,
                                                           CPOM_ROOT_TESS_CONTROL, CPOM_ROOT_TESS_EVAL,
                                                           CPOM_ROOT_GEOMETRY,  CPOM_ROOT_FRAGMENT};
    return stage < CPOM_STAGE_COUNT ? slots[stage] : CPOM_ROOT_SLOTS;
}

const void* cpom_root_chunk(const cmpbe_chunk_DBS2* root, cpom_root_slot slot)
{
    if (root == nullptr) {
        return nullptr;
    }
    switch (slot) {
    case CPOM_ROOT_COMPUTE:
        return root->compute;
    case CPOM_ROOT_FRAGMENT:
        return root->fragment;
    case CPOM_ROOT_VERTEX:
        return root->vertex;
    case CPOM_ROOT_TESS_CONTROL:
        return root->tess_control;
    case CPOM_ROOT_TESS_EVAL:
        return root->tess_eval;
    case CPOM_ROOT_GEOMETRY:
        return root->geometry;
    default:
        return nullptr;
    }
}

const cmpbe_chunk_CMMN* cpom_chunk_common(const void* chunk, cpom_root_slot slot)
{
    if (chunk == nullptr || slot >= CPOM_ROOT_SLOTS) {
        return nullptr;
    }
    // Vertex and geometry records only point to their common part, so casting the record itself,
    // as the default case does, would read the wrong bytes.
    switch (slot) {
    case CPOM_ROOT_VERTEX:
        return static_cast<const cmpbe_chunk_CVER*>(chunk)->common;
    case CPOM_ROOT_GEOMETRY:
        return reinterpret_cast<const cmpbe_chunk_CMMN*>(
            static_cast<const cmpbe_chunk_GEOM*>(chunk)->parts[CMPBE_GEOMETRY_PART_PROGRAM]);
    default:
        // The other stage records begin with their common part.
        return static_cast<const cmpbe_chunk_CMMN*>(chunk);
    }
}

const cmpbe_chunk_CMMN* cpom_stage_common(const void* const (&chunks)[CPOM_ROOT_SLOTS], cpom_stage stage)
{
    const cpom_root_slot slot = cpom_root_slot_of_stage(stage);
    // The slot is tested first because CPOM_ROOT_SLOTS lies one past the end of the array.
    return slot < CPOM_ROOT_SLOTS ? cpom_chunk_common(chunks[slot], slot) : nullptr;
}

// The user pointer is the context that cpom_check_stage_binaries stores in the stream.
void* cpom_chunk_alloc(void* user, uint32_t size)
{
    auto* context = static_cast<cctx_context*>(user);
    return context != nullptr && context->cpom != nullptr ? cmem_linear_alloc(&context->cpom->link_linear, size)
                                                          : nullptr;
}

// Does nothing, since memory from the linear allocator is not given back block by block.
void cpom_chunk_free(void* /*user*/, void* /*block*/) {}

// The reader's own messages are dropped; cpom_check_stage_binaries logs a line of its own when
// reading fails.
void cpom_chunk_message(void* /*user*/, int /*code*/, const char* /*text*/) {}

int cpom_check_stage_binaries(cctx_context* context, const cpom_stage_binary* binaries, uint32_t stage_limit,
                              cpom_link_check* work, cpom_info_log* log)
{
    const uint32_t mask = work->stage_mask | WALK_END;
    bool first = true;
    // Stages are visited from the lowest bit up, so the lowest one with a record sets the version
    // words that later ones are compared with.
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
            return GLES_STATUS_FAILED;
        }
        const cpom_root_slot slot = cpom_root_slot_of_stage(cpom_stage_at(stage));
        const void* chunk = cpom_root_chunk(root, slot);
        // A binary that can be read but has no record for its stage is passed over and sets no
        // chunk, language or version.
        if (chunk == nullptr) {
            continue;
        }
        const cmpbe_chunk_CMMN* common = cpom_chunk_common(chunk, slot);
        const uint32_t language = common != nullptr ? common->language : 0;
        work->chunks[slot] = chunk;
        // 0 means that no language is known yet. A stage with language 0 passes while that holds,
        // but after a stage has set 310, say, a later 0 counts as a mismatch. With a null log
        // neither languages nor versions are compared.
        if (work->language == 0) {
            work->language = language;
        } else if (log != nullptr && work->language != language) {
            cpom_info_log_append(log, "L0001", "Shader languages do not match.");
            return GLES_STATUS_FAILED;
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
            return GLES_STATUS_FAILED;
        }
    }
    return GLES_STATUS_OK;
}
