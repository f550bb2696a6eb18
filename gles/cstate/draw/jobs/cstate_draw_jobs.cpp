/*
 * Fills the per-draw fields of the binning job and draw-call descriptors from a job request and
 * the draw state, and hands finished jobs to the draw record. The job descriptor step reads the
 * pipeline through the draw-call descriptor's pipeline pointer, so that pointer has to be wired
 * first; the draw-call step likewise needs its thread-storage pointer in place. Both steps may
 * carve extra blocks from the draw state's arenas, and a failed carve ends them with
 * GLES_STATUS_GPU_MEMORY, leaving the descriptor partly written.
 */
#include "gles/cstate/draw/jobs/cstate_draw_jobs.h"

#include <string.h>

#include "gles/cstate/draw/jobs/cstate_desc_arena.h"
#include "gles/cstate/draw/jobs/cstate_draw_state.h"
#include "gles/cstate/draw/jobs/cstate_job_blocks.h"
#include "gles/cstate/draw/pso/cstate_stage_resources.h"
#include "umd/utils/core/bits.h"

namespace {

enum : uint32_t {
    kMdiDirect = 0,
    kMdiIndirect = 1,
    kMdiIndirectIndexed = 2,
};
enum : uint32_t {
    kIndexNone = 0,
    kIndex8 = 1,
    kIndex16 = 2,
    kIndex32 = 3,
};
enum : uint32_t {
    kPassPlain = 0,
    kPassGeometry = 4,
    kPassGeometryRendering = 5,
};
// query_bytes entries.
enum : uint32_t {
    kQueryPrimitivesWritten = 0,
    kQueryPrimitivesGenerated = 1,
    kQueryOcclusion = 2,
};
constexpr uint32_t kApplicationMode = 1;
constexpr uint32_t kPatchBurst = 3;
constexpr uint32_t kWarpBurst = 2;
constexpr uint32_t kSpareAlignmentLog2 = 5;
constexpr uint32_t kTsdCopyAlignmentLog2 = 5;
// The tessellation-evaluation output buffer feeds the level factors.
constexpr uint32_t kLevelFactorRecord = 4;
constexpr uint32_t kQuadIndices = 6;
constexpr uint8_t kVsdInstanceBit = 1u << 2;

// Splits a 48-bit address over a low word and a 16-bit high half; bits 48 and up are dropped. For
// example 0x123456789ABC is stored as low 0x56789ABC and high 0x1234.
template <typename B>
void StoreAddress(B& block, gles_block_field<B> low, gles_block_field<B> high, uint64_t address)
{
    gles_block_store(block, low, static_cast<uint32_t>(address));
    gles_block_store(block, high, static_cast<uint32_t>(address >> 32) & 0xFFFF);
}

uint32_t Low32(const void* pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Stores the low 32 bits of the result address, since the field has no high half.
void UsePrimitiveQuery(cstate_bjd* bjd, uint64_t address)
{
    gles_block_store(*bjd, CSTATE_BJD_PRIMITIVES_QUERY_ENABLE, 1);
    gles_block_store(*bjd, CSTATE_BJD_PRIMITIVES_QUERY_RESULT_PTR, static_cast<uint32_t>(address));
}

// Carves a block and points the primitive query at it. Each call replaces state->spare_block, so
// an earlier block is no longer reachable through the state.
int UseSpareBlock(cstate_draw_state* state, cstate_bjd* bjd)
{
    if (cstate_alloc_spare_dyd(state, kSpareAlignmentLog2) != GLES_STATUS_OK) {
        return GLES_STATUS_GPU_MEMORY;
    }
    UsePrimitiveQuery(bjd, reinterpret_cast<uintptr_t>(state->spare_block));
    return GLES_STATUS_OK;
}

// Copies the shared thread storage into a block of this draw's own, so that per-draw switches
// don't change the shared one. Null when there is no arena or the carve fails.
cstate_tsd* CopyTsd(cstate_draw_state* state, const cstate_tsd* shared)
{
    cmem_chunk_list* arena = state->desc_arenas != nullptr ? state->desc_arenas->primary : nullptr;
    auto* copy = static_cast<cstate_tsd*>(cstate_desc_carve(arena, CSTATE_TSD_COPY_SIZE, kTsdCopyAlignmentLog2));
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy, shared, CSTATE_TSD_COPY_SIZE);
    return copy;
}

}  // namespace

// Rebuilds a full pointer from a 32-bit field by taking the missing high part from the holder's
// own address. Pass the descriptor that contains the field, because a holder in another window
// would give a different address.
void* cstate_desc_follow(const void* holder, uint32_t low)
{
    if (low == 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(
        Utils::GpuDescriptorAddrGet64addrFrom32addr(reinterpret_cast<uintptr_t>(holder), low));
}

// A missing arena set becomes a null arena for the carve. The result is stored even on failure, so
// spare_block never keeps a block from an earlier draw.
int cstate_alloc_spare_dyd(cstate_draw_state* state, uint32_t alignment_exponent)
{
    cmem_chunk_list* arena = state->desc_arenas != nullptr ? state->desc_arenas->spare : nullptr;
    state->spare_block = cstate_desc_carve(arena, CSTATE_SPARE_BLOCK_SIZE, alignment_exponent);
    return state->spare_block != nullptr ? GLES_STATUS_OK : GLES_STATUS_GPU_MEMORY;
}

uint32_t cstate_pso_needs_instance_step(const cstate_pso* pso)
{
    const uint32_t inputs = gles_block_load(*pso, CSTATE_PSO_NUM_RENDERING_VIB);
    // Entries are 8 bytes apart and the test reads the second word of each. The bound of 16 keeps
    // a larger input count from reading past that many entries.
    for (uint32_t i = 0; i < inputs && i < 16; ++i) {
        uint32_t second;
        memcpy(&second, pso->bytes + CSTATE_PSO_RENDERING_VIBS_BYTE + 8 * i + 4, sizeof(second));
        if (second != 0) {
            return 1;
        }
    }
    return (pso->bytes[CSTATE_PSO_VSD_BYTE] & kVsdInstanceBit) != 0 ? 1 : 0;
}

// Works in order: index range and type, index buffer, indirect overrides, queries and capture,
// pipeline-dependent bits, then the processing pass. Fields that a path doesn't store keep what
// the block already held, such as the first instance of a direct draw.
int cstate_fill_bjd(const cstate_job_request* request, cstate_draw_state* state, cstate_bjd* bjd, const cstate_dcd* dcd)
{
    const bool geometry_rendering = state->mode == CSTATE_MODE_GEOMETRY_RENDERING;
    const bool has_geometry = (state->stage_mask & CSTATE_STAGE_BIT_GEOMETRY) != 0;
    const auto* index = static_cast<const cstate_index_record*>(state->slots[CSTATE_INDEX_SLOT].binding);
    const auto* geometry = reinterpret_cast<const cstate_geometry_indices*>(state->geometry_record);

    uint32_t start;
    uint32_t count;
    if (request->indexed != 0) {
        start = request->index_upload_word;
        count = request->index_count;
    } else {
        start = request->first;
        // Both ends are inclusive: first 4 and last 9 give 6 vertices.
        count = request->last - request->first + 1;
    }
    const uint32_t offset = index != nullptr ? index->offset : 0;
    uint32_t type = kIndexNone;
    uint32_t first = 0;
    switch (request->index_size) {
    case kIndexNone:
    case kIndex8:
        type = request->index_size;
        first = start + offset;
        break;
    case kIndex16:
        type = kIndex16;
        // The record's offset is in bytes while the first index counts elements, so it is divided
        // by the index width. With start 6 and offset 8, 16-bit indices begin at 6 + 4 = 10 and
        // 32-bit ones at 6 + 2 = 8.
        first = start + offset / 2;
        break;
    case kIndex32:
        type = kIndex32;
        first = start + offset / 4;
        break;
    default:
        break;
    }
    // A direct array draw has no use for the byte offset of a bound index record, which the switch
    // above has already added.
    if (request->direct_arrays != 0) {
        first = start;
    }
    uint64_t index_address = 0;
    uint32_t index_size = 0;
    // Geometry rendering draws from the indices in the geometry record, so the type is forced to
    // 32 bits whatever the request says. Without a record, address and size stay 0.
    if (geometry_rendering) {
        type = kIndex32;
        if (geometry != nullptr) {
            index_address = geometry->output_address;
            index_size = geometry->output_size;
        }
    } else if (index != nullptr) {
        index_address = index->address;
        index_size = index->size;
    }

    gles_block_store(*bjd, CSTATE_BJD_VERTEX_COUNT, count);
    gles_block_store(*bjd, CSTATE_BJD_FIRST_INDEX, first);
    StoreAddress(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH, index_address);
    gles_block_store(*bjd, CSTATE_BJD_INDEX_TYPE, type);
    gles_block_store(*bjd, CSTATE_BJD_INDEX_BUFFER_SIZE, index_size);
    gles_block_store(*bjd, CSTATE_BJD_INSTANCE_COUNT, request->instance_count);
    gles_block_store(*bjd, CSTATE_BJD_VERTEX_OFFSET, static_cast<uint32_t>(request->base_vertex));

    // This has to follow the direct stores above, because it clears the counts and offsets they
    // wrote. The index type and index buffer stay as stored.
    if (request->indirect != 0) {
        gles_block_store(*bjd, CSTATE_BJD_DRAW_COUNT, request->indirect_params[1]);
        StoreAddress(*bjd, CSTATE_BJD_MDI_BUFFER_LOW, CSTATE_BJD_MDI_BUFFER_HIGH, request->indirect_address);
        gles_block_store(*bjd, CSTATE_BJD_MDI_STRIDE, request->indirect_params[0]);
        gles_block_store(*bjd, CSTATE_BJD_MDI_TYPE, request->indexed != 0 ? kMdiIndirectIndexed : kMdiIndirect);
        // The GPU reads these from the indirect commands.
        gles_block_store(*bjd, CSTATE_BJD_INSTANCE_COUNT, 0);
        gles_block_store(*bjd, CSTATE_BJD_FIRST_INSTANCE, 0);
        gles_block_store(*bjd, CSTATE_BJD_VERTEX_COUNT, 0);
        gles_block_store(*bjd, CSTATE_BJD_FIRST_INDEX, 0);
        gles_block_store(*bjd, CSTATE_BJD_VERTEX_OFFSET, 0);
    } else {
        gles_block_store(*bjd, CSTATE_BJD_DRAW_COUNT, 1);
    }

    bool capture = false;
    // A geometry draw outside the rendering pass gets a spare block for its primitive query and
    // skips the capture branch, so transform feedback isn't enabled on this job.
    if (has_geometry && !geometry_rendering) {
        if (UseSpareBlock(state, bjd) != GLES_STATUS_OK) {
            return GLES_STATUS_GPU_MEMORY;
        }
    } else if (state->xfb_was_active != 0) {
        capture = true;
        gles_block_store(*bjd, CSTATE_BJD_TRANSFORM_FEEDBACK_ENABLE, 1);
        gles_block_store(*bjd, CSTATE_BJD_MAX_XF_PRIMITIVE, state->xfb_primitive_limit);
        // Either primitive query sends the counts to the shared slot. With neither active, the
        // slow path still needs the counts and takes a spare block for them.
        if (state->query_bytes[kQueryPrimitivesWritten] != 0 || state->query_bytes[kQueryPrimitivesGenerated] != 0) {
            UsePrimitiveQuery(bjd, state->primitive_slot_address);
        } else if (state->xfb_slow_path != 0 && UseSpareBlock(state, bjd) != GLES_STATUS_OK) {
            return GLES_STATUS_GPU_MEMORY;
        }
    } else if (state->query_bytes[kQueryPrimitivesGenerated] != 0) {
        UsePrimitiveQuery(bjd, state->primitive_slot_address);
    }

    // Null when the field is 0; the pipeline-dependent bits below are then left alone, though a
    // multi-instance request still sets the instance bit.
    const auto* pso = static_cast<const cstate_pso*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_PSO_PTR)));
    if ((pso != nullptr && cstate_pso_needs_instance_step(pso) != 0) || request->multi_instance != 0) {
        gles_block_store(*bjd, CSTATE_BJD_COMPRESS_INSTANCE_ID, 1);
    }
    gles_block_store(*bjd, CSTATE_BJD_DRAW_INSTANCE, state->instance_input != 0 && !geometry_rendering ? 1 : 0);
    if (pso != nullptr &&
        gles_block_load(*reinterpret_cast<const cstate_isd*>(pso->bytes + CSTATE_PSO_ISD_BYTE), CSTATE_ISD_PID_IN_PEB) !=
            0) {
        gles_block_store(*bjd, CSTATE_BJD_COMPRESS_PRIMITIVE_ID, 1);
    }

    const auto* tess = static_cast<const cstate_tess_buffer*>(state->side_record);
    // Uses entry 4 of the tessellation buffers, or address 0 when the draw has none.
    StoreAddress(*bjd, CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_LOW, CSTATE_BJD_LEVEL_FACTOR_BUFFER_PTR_HIGH,
                 tess != nullptr ? tess[kLevelFactorRecord].address : 0);
    gles_block_store(*bjd, CSTATE_BJD_BTC_ALLOC_PATCH_BURST, kPatchBurst);

    if (geometry_rendering) {
        gles_block_store(*bjd, CSTATE_BJD_PROCESSING_PASS, kPassGeometryRendering);
        gles_block_store(*bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST, 0);
        return GLES_STATUS_OK;
    }
    if (has_geometry) {
        StoreAddress(*bjd, CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_LOW, CSTATE_BJD_INTERNAL_INDEX_BUFFER_PTR_HIGH,
                     geometry != nullptr ? geometry->internal_address : 0);
        gles_block_store(*bjd, CSTATE_BJD_OUTPUT_INDEX_ENABLE, 1);
        // Only application mode turns a geometry draw into the geometry pass. In other modes it
        // falls through to the plain pass with its output index still enabled.
        if (state->mode == kApplicationMode) {
            gles_block_store(*bjd, CSTATE_BJD_PROCESSING_PASS, kPassGeometry);
            gles_block_store(*bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST, 0);
            return GLES_STATUS_OK;
        }
    }
    gles_block_store(*bjd, CSTATE_BJD_PROCESSING_PASS, kPassPlain);
    // Capturing draws use a warp burst of 0, others 2.
    gles_block_store(*bjd, CSTATE_BJD_BTC_ALLOC_WARP_BURST, capture ? 0 : kWarpBurst);
    return GLES_STATUS_OK;
}

// Stores the occlusion fields, then gives the draw a private thread-storage copy if one of its
// vertex executables needs single-instance warps. Both needs share one copy, and a draw with
// neither keeps pointing at the shared block.
int cstate_fill_dcd(cstate_dcd* dcd, cstate_draw_state* state, const cstate_stage_flags* binning,
                    const cstate_stage_flags* rendering)
{
    gles_block_store(*dcd, CSTATE_DCD_OCCLUSION_QUERY_MODE,
                     (state->front_face_byte & CSTATE_RASTER_OCCLUSION_BITS) >> CSTATE_RASTER_OCCLUSION_SHIFT);
    if (state->query_bytes[kQueryOcclusion] != 0) {
        // The field holds address / 4 in 30 bits, so the slot must be 4-byte aligned: 0x1000 is
        // stored as 0x400.
        gles_block_store(*dcd, CSTATE_DCD_OCCLUSION_RESULT_PTR,
                         static_cast<uint32_t>(state->occlusion_slot_address / 4) & 0x3FFFFFFF);
    }
    auto* shared = static_cast<cstate_tsd*>(cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_TSD_PTR)));
    if (shared == nullptr) {
        // A draw block is wired before it is filled; one that is not has
        // no thread storage to share.
        return GLES_STATUS_GPU_MEMORY;
    }
    // Written to the shared block before any copy is made, so the copies below inherit it.
    gles_block_store(*shared, CSTATE_TSD_MAX_VTCGTC_LINE_USAGE, 1);

    const bool geometry_rendering = state->mode == CSTATE_MODE_GEOMETRY_RENDERING;
    cstate_tsd* copy = nullptr;
    if (binning != nullptr && !geometry_rendering && (binning->flags & CSTATE_EXECUTABLE_SINGLE_INST_WARP) != 0) {
        copy = CopyTsd(state, shared);
        if (copy == nullptr) {
            return GLES_STATUS_GPU_MEMORY;
        }
        gles_block_store(*copy, CSTATE_TSD_BINNING_SINGLE_INST_WARP_ENABLE, 1);
        gles_block_store(*dcd, CSTATE_DCD_TSD_PTR, Low32(copy));
    }
    const uint32_t both_tess = CSTATE_STAGE_BIT_TESS_CONTROL | CSTATE_STAGE_BIT_TESS_EVALUATION;
    // The rendering switch applies to draws without a geometry stage and without a complete
    // tessellation pair; one tessellation bit alone still counts as plain.
    const bool plain = (state->stage_mask & CSTATE_STAGE_BIT_GEOMETRY) == 0 &&
                       (state->stage_mask & both_tess) != both_tess;
    if (rendering != nullptr && plain && (rendering->flags & CSTATE_EXECUTABLE_SINGLE_INST_WARP) != 0) {
        // Reuses the binning copy if there is one. A second copy would start from the shared block
        // again and lose the binning switch set above.
        if (copy == nullptr) {
            copy = CopyTsd(state, shared);
            if (copy == nullptr) {
                return GLES_STATUS_GPU_MEMORY;
            }
            gles_block_store(*dcd, CSTATE_DCD_TSD_PTR, Low32(copy));
        }
        gles_block_store(*copy, CSTATE_TSD_RENDERING_SINGLE_INST_WARP_ENABLE, 1);
    }
    state->current_rmu = cstate_desc_follow(dcd, gles_block_load(*dcd, CSTATE_DCD_RMU_PTR));
    return GLES_STATUS_OK;
}

// The stored bit is a disable bit, hence the inversion: n of 1 clears it, and any other value, 2
// included, sets it.
void cstate_pso_enable_rendering(cstate_pso* pso, uint32_t n)
{
    gles_block_store(*pso, CSTATE_PSO_RENDERING_DISABLE, n != 1 ? 1 : 0);
}

void cstate_pso_enable_binning(cstate_pso* pso, uint32_t n)
{
    gles_block_store(*pso, CSTATE_PSO_BINNING_DISABLE, n != 1 ? 1 : 0);
}

// Passes the block's info and job to the record and turns its -1 for "full" into a status code.
// The index is stored in both cases, so it is negative after a failure.
int cstate_register_job(cstate_job_entry_block* block)
{
    block->index = cstate_draw_record_add_job(block->record, &block->info, block->job);
    return block->index < 0 ? GLES_STATUS_GPU_MEMORY : GLES_STATUS_OK;
}

void cstate_fill_internal_quad_bjd(cstate_bjd* bjd, const void* list, uint32_t size)
{
    gles_block_store(*bjd, CSTATE_BJD_DRAW_COUNT, 1);
    gles_block_store(*bjd, CSTATE_BJD_INDEX_TYPE, kIndex16);
    gles_block_store(*bjd, CSTATE_BJD_INSTANCE_COUNT, 1);
    gles_block_store(*bjd, CSTATE_BJD_VERTEX_COUNT, kQuadIndices);
    // Without a list the index address and size keep their earlier contents, while the type and
    // the count of six are set regardless.
    if (list != nullptr) {
        gles_block_store(*bjd, CSTATE_BJD_INDEX_BUFFER_SIZE, size);
        StoreAddress(*bjd, CSTATE_BJD_INDEX_BUFFER_ADDR_LOW, CSTATE_BJD_INDEX_BUFFER_ADDR_HIGH,
                     reinterpret_cast<uintptr_t>(list));
    }
}

// Binning and rendering read the same table. Only the low 32 bits are stored, so the table has to
// lie in the descriptor's address window.
void cstate_bind_internal_vertex_buffer(const cstate_job_request* request, cstate_dcd* dcd)
{
    const uint32_t table = Low32(request->vertex_buffer);
    gles_block_store(*dcd, CSTATE_DCD_BINNING_VTX_BUF_ST_PTR, table);
    gles_block_store(*dcd, CSTATE_DCD_RENDERING_VTX_BUF_ST_PTR, table);
}
